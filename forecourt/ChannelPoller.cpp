#include "forecourt/ChannelPoller.h"

#include <algorithm>
#include <stdexcept>

#include "dispatcher/SerialDispatcher.h"
#include "driver/VM30.h"
#include "forecourt/JsonViews.h"
#include "forecourt/Log.h"
#include "forecourt/Text.h"

namespace vm30::forecourt {

namespace {

// A driver call that failed, with the message a user reads (UTF-8).
class DriveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string PumpName(int channel, int dispenser) {
    return "pump " + std::to_string(channel) + "/" + std::to_string(dispenser);
}

bool SameShown(const Pump& a, const Pump& b) {
    const auto presetOf = [](const Pump& p) {
        return p.preset ? std::make_pair(static_cast<int>(p.preset->kind), p.preset->value)
                        : std::make_pair(-1, 0.0);
    };
    bool samePrices = a.nozzles.size() == b.nozzles.size();
    for (std::size_t i = 0; samePrices && i < a.nozzles.size(); ++i) {
        samePrices = a.nozzles[i].prices[0] == b.nozzles[i].prices[0] &&
                     a.nozzles[i].prices[1] == b.nozzles[i].prices[1];
    }
    return a.online == b.online && a.state == b.state && presetOf(a) == presetOf(b) &&
           a.priceLevel == b.priceLevel && a.transactionId == b.transactionId &&
           a.lastError == b.lastError && a.unitPrice == b.unitPrice && samePrices;
}

// The nozzle whose volume counter grew the most, if any grew.
std::optional<int> DeliveringNozzle(const std::vector<NozzleTotals>& before,
                                    const std::vector<NozzleTotals>& after) {
    std::optional<int> nozzle;
    double most = 0.0;
    for (const auto& a : after) {
        for (const auto& b : before) {
            if (a.nozzle == b.nozzle && a.first - b.first > most) {
                most = a.first - b.first;
                nozzle = a.nozzle;
            }
        }
    }
    return nozzle;
}

}  // namespace

ChannelPoller::ChannelPoller(const ChannelConfig& channel, const PollingConfig& polling,
                             TVM30& driver, station::SerialDispatcher& dispatcher, Store& store,
                             PollerHooks hooks)
    : channel_(channel),
      polling_(polling),
      driver_(driver),
      dispatcher_(dispatcher),
      store_(store),
      hooks_(std::move(hooks)) {
    for (const int number : channel_.dispensers) {
        Pump pump;
        pump.channel = channel_.number;
        pump.dispenser = number;
        for (const auto& nozzle : channel_.nozzles) {
            pump.nozzles.push_back(
                {nozzle.number, nozzle.grade, {nozzle.prices[0], nozzle.prices[1]}});
        }
        pumps_.push_back(std::move(pump));
        slots_.push_back({number, std::nullopt, false, false});
    }
    // What the POS set last time wins over the configuration file.
    for (const auto& stored : store_.Prices()) {
        for (auto& pump : pumps_) {
            for (auto& nozzle : pump.nozzles) {
                if (pump.channel == stored.channel && pump.dispenser == stored.dispenser &&
                    nozzle.nozzle == stored.nozzle) {
                    nozzle.prices[stored.level] = stored.price;
                }
            }
        }
    }
    for (const auto& stored : store_.PriceLevels()) {
        for (auto& pump : pumps_) {
            if (pump.channel == stored.channel && pump.dispenser == stored.dispenser) {
                pump.priceLevel = stored.level;
            }
        }
    }
    for (const auto& pump : pumps_) {
        pumpsJson_.push_back(JsonText(PumpJson(pump)));
    }
    for (auto& entry : store_.Journal(channel_.number)) {
        if (Slot* slot = SlotOf(entry.dispenser)) {
            Update(entry.dispenser, [&](Pump& pump) { pump.preset = entry.preset; });
            slot->journal = std::move(entry);
            slot->recovered = true;
        }
    }
}

ChannelPoller::~ChannelPoller() { Stop(); }

void ChannelPoller::Start() {
    thread_ = std::thread([this] { Run(); });
}

void ChannelPoller::Stop() {
    {
        const std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    queueReady_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Commands still queued are answered, never left hanging.
    const std::lock_guard lock(queueMutex_);
    queue_.clear();
}

std::optional<Pump> ChannelPoller::PumpOf(int dispenser) const {
    const std::lock_guard lock(modelMutex_);
    for (const auto& pump : pumps_) {
        if (pump.dispenser == dispenser) {
            return pump;
        }
    }
    return std::nullopt;
}

Pump ChannelPoller::Snapshot(int dispenser) const { return PumpOf(dispenser).value_or(Pump{}); }

ChannelPoller::Slot* ChannelPoller::SlotOf(int dispenser) {
    for (auto& slot : slots_) {
        if (slot.number == dispenser) {
            return &slot;
        }
    }
    return nullptr;
}

void ChannelPoller::Update(int dispenser, const std::function<void(Pump&)>& change) {
    std::optional<std::pair<std::size_t, Pump>> shown;
    bool changed = false;
    {
        const std::lock_guard lock(modelMutex_);
        for (std::size_t i = 0; i < pumps_.size(); ++i) {
            Pump& pump = pumps_[i];
            if (pump.dispenser == dispenser) {
                const Pump before = pump;
                change(pump);
                changed = !SameShown(before, pump);
                if (changed || before.volume != pump.volume || before.amount != pump.amount) {
                    shown.emplace(i, pump);
                }
            }
        }
    }
    if (!shown) {
        return;
    }
    // Rendered outside the lock so readers never wait for it; this thread
    // is the only writer, so the texts keep the model's order.
    std::string text = JsonText(PumpJson(shown->second));
    {
        const std::lock_guard lock(modelMutex_);
        pumpsJson_[shown->first] = text;
    }
    if (changed && hooks_.pumpChanged) {
        hooks_.pumpChanged(text);
    }
}

void ChannelPoller::AppendPumpsJson(std::string& out) const {
    const std::lock_guard lock(modelMutex_);
    for (const auto& text : pumpsJson_) {
        out += text;
        out += ',';
    }
}

// --- The loop ----------------------------------------------------------------

void ChannelPoller::Run() {
    log::Info("channel " + std::to_string(channel_.number) + ": polling " +
              std::to_string(slots_.size()) + " dispensers on " + channel_.device);
    while (true) {
        {
            const std::lock_guard lock(queueMutex_);
            if (stopping_) {
                break;
            }
        }
        Sweep();
        WaitForWork(std::chrono::milliseconds(polling_.intervalMs));
    }
}

void ChannelPoller::Sweep() {
    if (!lineOpen_) {
        const std::int32_t result = driver_.OpenChannel(channel_.number);
        lineOpen_ = result == 0;
        if (lineOpen_ && !openFailure_.empty()) {
            log::Info("channel " + std::to_string(channel_.number) + ": line open");
            openFailure_.clear();
        }
        if (!lineOpen_) {
            const std::string reason =
                dispatcher_.DescribeFailure(static_cast<std::uint8_t>(channel_.number), result);
            if (reason != openFailure_) {
                log::Warn("cannot open the line: " + reason);
                openFailure_ = reason;
            }
            for (auto& slot : slots_) {
                PollFailed(slot, reason);
            }
            return;
        }
    }
    for (auto& slot : slots_) {
        RunCommands();
        {
            const std::lock_guard lock(queueMutex_);
            if (stopping_) {
                return;
            }
        }
        PollOne(slot);
    }
    RunCommands();
}

void ChannelPoller::WaitForWork(std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (true) {
        std::unique_lock lock(queueMutex_);
        queueReady_.wait_until(lock, until, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_ || queue_.empty()) {
            return;
        }
        lock.unlock();
        RunCommands();
    }
}

void ChannelPoller::RunCommands() {
    while (true) {
        std::packaged_task<Outcome()> task;
        {
            const std::lock_guard lock(queueMutex_);
            if (queue_.empty()) {
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

std::future<Outcome> ChannelPoller::Post(std::function<Outcome()> command, bool first) {
    std::packaged_task<Outcome()> task([command = std::move(command)] {
        try {
            return command();
        } catch (const std::exception& error) {
            return Outcome{500, error.what()};
        }
    });
    auto future = task.get_future();
    {
        const std::lock_guard lock(queueMutex_);
        if (stopping_) {
            std::promise<Outcome> refused;
            refused.set_value({503, "the service is stopping"});
            return refused.get_future();
        }
        if (first) {
            queue_.push_front(std::move(task));
        } else {
            queue_.push_back(std::move(task));
        }
    }
    queueReady_.notify_all();
    return future;
}

// --- Driver calls ------------------------------------------------------------

std::string ChannelPoller::LineMessage(const std::string& driverMessage) const {
    std::string message = Utf8FromWin1251(driverMessage);
    const auto line = static_cast<std::uint8_t>(channel_.number);
    const std::int32_t failure = dispatcher_.GetLastFailure(line);
    if (failure != 0) {
        message += " (" + dispatcher_.DescribeFailure(line, failure) + ")";
    }
    return message;
}

template <typename Call>
void ChannelPoller::Drive(const char* what, Call call) {
    try {
        call();
    } catch (const vm30::Exception& error) {
        throw DriveError(LineMessage(error.Message()));
    } catch (const std::exception& error) {
        throw DriveError(std::string(what) + ": " + error.what());
    }
    // A reply the driver did not decode reads as zeros: never take it for figures.
    if (driver_.GetLinkStateOf(static_cast<std::uint8_t>(channel_.number)) != 1) {
        throw DriveError(std::string(what) + ": channel " + std::to_string(channel_.number) +
                         ": the line is not up");
    }
}

PumpState ChannelPoller::ReadState(int dispenser) {
    DispenserState state{};
    Drive("state request", [&] {
        driver_.GetState(static_cast<std::uint8_t>(channel_.number),
                         static_cast<std::uint8_t>(dispenser), 0, state);
    });
    Update(dispenser, [&](Pump& pump) { pump.statusByte = state.StatusByte; });
    return static_cast<PumpState>(state.PumpState & 0x07U);
}

std::vector<NozzleTotals> ChannelPoller::ReadAllTotals(int dispenser) {
    std::vector<NozzleTotals> totals;
    for (const auto& nozzle : channel_.nozzles) {
        NozzleTotals t{nozzle.number, 0.0, 0.0};
        Drive("totals request", [&] {
            driver_.ReadTotals(channel_.number, dispenser, nozzle.number, t.first, t.second, 0, 0);
        });
        totals.push_back(t);
    }
    return totals;
}

// --- Polling -----------------------------------------------------------------

void ChannelPoller::PollOne(Slot& slot) {
    polls_.fetch_add(1, std::memory_order_relaxed);
    PumpState state = PumpState::Idle;
    try {
        state = ReadState(slot.number);
    } catch (const DriveError& error) {
        PollFailed(slot, error.what());
        return;
    }
    const Pump before = Snapshot(slot.number);
    if (!before.online) {
        log::Info(PumpName(channel_.number, slot.number) + ": online, " +
                  std::string(StateName(state, true)));
    }
    Update(slot.number, [&](Pump& pump) {
        pump.online = true;
        pump.failedPolls = 0;
        pump.state = state;
    });
    try {
        if (Delivering(state)) {
            TrackDelivery(slot, state);
        } else {
            if (slot.journal && !Finalize(slot)) {
                return;
            }
            if (!slot.pricesApplied) {
                ApplyPrices(slot);
            }
        }
    } catch (const DriveError& error) {
        // The dispenser answered its poll; a failed readout is kept as its
        // last error and retried on the next round.
        Update(slot.number, [&](Pump& pump) { pump.lastError = error.what(); });
    } catch (const std::exception& error) {
        log::Error(PumpName(channel_.number, slot.number) + ": " + error.what());
        Update(slot.number, [&](Pump& pump) { pump.lastError = error.what(); });
    }
}

void ChannelPoller::PollFailed(Slot& slot, const std::string& message) {
    const Pump before = Snapshot(slot.number);
    const bool goesOffline = before.online && before.failedPolls + 1 >= polling_.offlineAfter;
    const bool firstTime = !before.lastError || *before.lastError != message;
    Update(slot.number, [&](Pump& pump) {
        pump.failedPolls = std::min(pump.failedPolls + 1, 1 << 20);
        pump.lastError = message;
        if (pump.failedPolls >= polling_.offlineAfter) {
            pump.online = false;
        }
    });
    if (goesOffline) {
        log::Warn(PumpName(channel_.number, slot.number) + ": offline: " + message);
    } else if (firstTime) {
        log::Debug(PumpName(channel_.number, slot.number) + ": poll failed: " + message);
    }
}

void ChannelPoller::TrackDelivery(Slot& slot, PumpState state) {
    if (!slot.journal) {
        Adopt(slot);
    }
    double money = 0.0;
    double volume = 0.0;
    Drive("delivery readout",
          [&] { volume = driver_.ReadDelivery(channel_.number, slot.number, money); });
    // Seen delivering: from here on the readout is this delivery's own.
    if (!slot.journal->flowSeen) {
        store_.MarkFlowSeen(channel_.number, slot.number);
        slot.journal->flowSeen = true;
    }
    Update(slot.number, [&](Pump& pump) {
        pump.volume = volume;
        pump.amount = money;
        pump.state = state;
        pump.lastError.reset();
    });
    if (hooks_.progress) {
        hooks_.progress(Snapshot(slot.number));
    }
}

// A delivery the service did not start (authorised at the dispenser, or
// before the journal existed): it is journaled from here on and recorded.
void ChannelPoller::Adopt(Slot& slot) {
    JournalEntry entry;
    entry.channel = channel_.number;
    entry.dispenser = slot.number;
    entry.startedAt = FormatTime(std::chrono::system_clock::now());
    entry.totalsBefore = ReadAllTotals(slot.number);
    store_.BeginDelivery(entry);
    slot.journal = std::move(entry);
    log::Warn(PumpName(channel_.number, slot.number) +
              ": a delivery the service did not authorise is under way; recording it");
}

// The delivery has ended: record it (or drop a journal entry for a start
// that never delivered). False when the figures could not be read or
// stored; the next poll tries again.
bool ChannelPoller::Finalize(Slot& slot) {
    double money = 0.0;
    double volume = 0.0;
    std::vector<NozzleTotals> after;
    try {
        Drive("delivery readout",
              [&] { volume = driver_.ReadDelivery(channel_.number, slot.number, money); });
        after = ReadAllTotals(slot.number);
    } catch (const DriveError& error) {
        Update(slot.number, [&](Pump& pump) { pump.lastError = error.what(); });
        return false;
    }
    const JournalEntry& entry = *slot.journal;
    const auto nozzle = DeliveringNozzle(entry.totalsBefore, after);
    // A delivery seen under way delivered what its readout says; one never
    // seen (a restart right after its start) only if a counter grew, since
    // its readout may still be the previous delivery's.
    if (!nozzle && !(entry.flowSeen && volume > 0.0)) {
        store_.DropDelivery(channel_.number, slot.number);
        slot.journal.reset();
        Update(slot.number, [&](Pump& pump) { pump.preset.reset(); });
        log::Info(PumpName(channel_.number, slot.number) +
                  ": authorisation ended, nothing delivered");
        return true;
    }
    Transaction record;
    record.channel = channel_.number;
    record.dispenser = slot.number;
    record.startedAt = entry.startedAt;
    record.endedAt = FormatTime(std::chrono::system_clock::now());
    record.preset = entry.preset;
    record.volume = volume;
    record.amount = money;
    record.nozzle = nozzle;
    record.totalsBefore = entry.totalsBefore;
    record.totalsAfter = after;
    record.recovered = slot.recovered;
    const Pump pump = Snapshot(slot.number);
    for (const auto& n : pump.nozzles) {
        if (nozzle && n.nozzle == *nozzle) {
            record.unitPrice = n.prices[pump.priceLevel];
        }
    }
    try {
        record = store_.CompleteDelivery(std::move(record));
    } catch (const std::exception& error) {
        log::Error(PumpName(channel_.number, slot.number) +
                   ": delivery not recorded yet: " + error.what());
        return false;
    }
    slot.journal.reset();
    slot.recovered = false;
    Update(slot.number, [&](Pump& p) {
        p.transactionId = record.id;
        p.preset.reset();
        p.volume = record.volume;
        p.amount = record.amount;
        p.unitPrice = record.unitPrice;
    });
    log::Info(PumpName(channel_.number, slot.number) + ": transaction " +
              std::to_string(record.id) + " recorded" + (record.recovered ? " (recovered)" : ""));
    if (hooks_.recorded) {
        hooks_.recorded(record);
    }
    return true;
}

void ChannelPoller::ApplyPrices(Slot& slot) {
    const Pump pump = Snapshot(slot.number);
    for (const auto& nozzle : pump.nozzles) {
        for (int level = 0; level < 2; ++level) {
            Drive("price command", [&] {
                driver_.SetPrice(channel_.number, slot.number, nozzle.nozzle, level, 0,
                                 nozzle.prices[level]);
            });
        }
    }
    Drive("price level command",
          [&] { driver_.SelectPriceLevel(channel_.number, slot.number, pump.priceLevel); });
    slot.pricesApplied = true;
    log::Debug(PumpName(channel_.number, slot.number) + ": prices set");
}

// --- Commands ----------------------------------------------------------------

std::future<Outcome> ChannelPoller::Authorize(int dispenser, std::optional<Preset> preset) {
    return Post([this, dispenser, preset] {
        try {
            return DoAuthorize(dispenser, preset);
        } catch (const DriveError& error) {
            return Outcome{502, error.what()};
        }
    });
}

Outcome ChannelPoller::DoAuthorize(int dispenser, const std::optional<Preset>& preset) {
    Slot& slot = *SlotOf(dispenser);
    const std::string name = PumpName(channel_.number, dispenser);
    PumpState state = ReadState(dispenser);
    if (slot.journal && !Delivering(state) && !Finalize(slot)) {
        return {502, name + ": the last delivery could not be recorded yet"};
    }
    if (state == PumpState::Suspended && slot.journal && !preset) {
        Drive("start command", [&] { driver_.StartDispenser(channel_.number, dispenser, 0); });
        log::Info(name + ": delivery resumed");
        const PumpState now = ReadState(dispenser);
        Update(dispenser, [&](Pump& pump) { pump.state = now; });
        return {};
    }
    if (state != PumpState::Idle && state != PumpState::Calling && state != PumpState::Finished) {
        return {409, name + " is " + std::string(StateName(state, true)) +
                         "; it can be authorised when idle, calling or finished"};
    }
    JournalEntry entry;
    entry.channel = channel_.number;
    entry.dispenser = dispenser;
    entry.startedAt = FormatTime(std::chrono::system_clock::now());
    entry.preset = preset;
    entry.totalsBefore = ReadAllTotals(dispenser);
    // Journaled before the start goes out: whatever happens next, a restart
    // finds the delivery and completes its record.
    store_.BeginDelivery(entry);
    slot.journal = entry;
    slot.recovered = false;
    Update(dispenser, [&](Pump& pump) { pump.preset = preset; });
    try {
        if (preset && preset->kind == PresetKind::Volume) {
            Drive("volume preset",
                  [&] { driver_.PresetVolume(channel_.number, dispenser, 0, 0, preset->value); });
        } else if (preset) {
            Drive("money preset",
                  [&] { driver_.PresetAmount(channel_.number, dispenser, 0, 0, preset->value); });
        }
    } catch (const DriveError&) {
        // Nothing was started: the entry goes.
        store_.DropDelivery(channel_.number, dispenser);
        slot.journal.reset();
        Update(dispenser, [&](Pump& pump) { pump.preset.reset(); });
        throw;
    }
    // A failed start keeps the entry: the start may have reached the
    // dispenser, and the next poll settles which.
    Drive("start command", [&] { driver_.StartDispenser(channel_.number, dispenser, 0); });
    log::Info(name + ": authorised" +
              (preset ? " with preset by " + std::string(PresetKindName(preset->kind)) : ""));
    const PumpState now = ReadState(dispenser);
    if (Delivering(now)) {
        store_.MarkFlowSeen(channel_.number, dispenser);
        slot.journal->flowSeen = true;
    }
    Update(dispenser, [&](Pump& pump) {
        pump.state = now;
        pump.volume = 0.0;
        pump.amount = 0.0;
        pump.unitPrice.reset();
        pump.lastError.reset();
    });
    return {};
}

std::future<Outcome> ChannelPoller::StopPump(int dispenser) {
    return Post([this, dispenser] {
        try {
            return DoStop(dispenser);
        } catch (const DriveError& error) {
            return Outcome{502, error.what()};
        }
    });
}

Outcome ChannelPoller::DoStop(int dispenser) {
    const std::string name = PumpName(channel_.number, dispenser);
    const PumpState state = ReadState(dispenser);
    if (!Delivering(state)) {
        return {409, name + " is " + std::string(StateName(state, true)) + "; nothing to stop"};
    }
    // Fuelling: the flow stops and the delivery is suspended; suspended: a
    // second stop ends it.
    Drive("stop command", [&] { driver_.StopDispenser(channel_.number, dispenser, 0); });
    log::Info(name + ": stopped while " + std::string(StateName(state, true)));
    const PumpState now = ReadState(dispenser);
    Update(dispenser, [&](Pump& pump) { pump.state = now; });
    return {};
}

std::future<Outcome> ChannelPoller::SetPrice(int dispenser, int nozzle, int level, double price) {
    return Post([this, dispenser, nozzle, level, price] {
        try {
            Drive("price command",
                  [&] { driver_.SetPrice(channel_.number, dispenser, nozzle, level, 0, price); });
        } catch (const DriveError& error) {
            return Outcome{502, error.what()};
        }
        store_.SavePrice({channel_.number, dispenser, nozzle, level, price});
        Update(dispenser, [&](Pump& pump) {
            for (auto& n : pump.nozzles) {
                if (n.nozzle == nozzle) {
                    n.prices[level] = price;
                }
            }
        });
        log::Info(PumpName(channel_.number, dispenser) + ": nozzle " + std::to_string(nozzle) +
                  " level " + std::to_string(level) + " price set");
        return Outcome{};
    });
}

std::future<Outcome> ChannelPoller::SelectPriceLevel(int dispenser, int level) {
    return Post([this, dispenser, level] {
        try {
            Drive("price level command",
                  [&] { driver_.SelectPriceLevel(channel_.number, dispenser, level); });
        } catch (const DriveError& error) {
            return Outcome{502, error.what()};
        }
        store_.SavePriceLevel({channel_.number, dispenser, level});
        Update(dispenser, [&](Pump& pump) { pump.priceLevel = level; });
        log::Info(PumpName(channel_.number, dispenser) + ": price level " + std::to_string(level));
        return Outcome{};
    });
}

std::future<Outcome> ChannelPoller::ReadTotals(int dispenser,
                                               std::shared_ptr<std::vector<NozzleTotals>> out) {
    return Post([this, dispenser, out = std::move(out)] {
        try {
            *out = ReadAllTotals(dispenser);
        } catch (const DriveError& error) {
            return Outcome{502, error.what()};
        }
        return Outcome{};
    });
}

std::future<Outcome> ChannelPoller::EmergencyStop(
    std::shared_ptr<std::vector<std::pair<int, std::string>>> results) {
    return Post(
        [this, results = std::move(results)] {
            for (const auto& slot : slots_) {
                if (!Snapshot(slot.number).online) {
                    results->emplace_back(slot.number, "offline");
                    continue;
                }
                try {
                    Drive("stop command",
                          [&] { driver_.StopDispenser(channel_.number, slot.number, 0); });
                    results->emplace_back(slot.number, "");
                } catch (const DriveError& error) {
                    results->emplace_back(slot.number, error.what());
                }
            }
            log::Warn("channel " + std::to_string(channel_.number) + ": emergency stop");
            return Outcome{};
        },
        true);
}

}  // namespace vm30::forecourt
