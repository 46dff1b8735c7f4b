// The poller's loop: the line opened, the dispensers polled round robin,
// and the queued commands run between polls.
#include "forecourt/ChannelPoller.h"

#include <algorithm>

#include "forecourt/Log.h"

namespace vm30::forecourt {

ChannelPoller::ChannelPoller(const ChannelConfig& channel, const PollingConfig& polling,
                             TVM30& driver, TVM30& readouts, station::SerialDispatcher& dispatcher,
                             Store& store, PumpObserver& observer, const EmergencyLatch& latch,
                             const ChannelMetrics& metrics)
    : polling_(polling),
      latch_(latch),
      metrics_(metrics),
      line_(channel, driver, readouts, dispatcher),
      model_(channel, store.Prices(), store.PriceLevels(), observer),
      book_(channel.number, channel.dispensers, store, &metrics),
      tracker_(line_, model_, book_),
      commands_(line_, model_, book_, tracker_, store, latch) {
    for (const int number : channel.dispensers) {
        slots_.push_back({number, false});
        if (const JournalEntry* entry = book_.Open(number)) {
            model_.Update(number, [&](Pump& pump) {
                pump.preset = entry->preset;
                pump.saleId = entry->saleId;
            });
        }
    }
}

// The thread must be joined before the members it uses go away; destroying a joinable std::thread
// would also terminate the process.
ChannelPoller::~ChannelPoller() { Stop(); }

// To be called once: assigning over a running std::thread terminates the process. After Stop the
// flag stays set, so a new thread would leave its loop at the first check.
void ChannelPoller::Start() {
    thread_ = std::thread([this] { Run(); });
}

// Waits for the poll or command in progress to end, and may be called again, as the destructor
// does. It must not be called from a hook on the poller's thread, which would then join itself.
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
    // Destroying a task that never ran makes its future ready with a broken_promise error, so a
    // caller blocked in get() receives std::future_error rather than an Outcome.
    queue_.clear();
}

// --- The loop ----------------------------------------------------------------

void ChannelPoller::Run() {
    const ChannelConfig& channel = line_.Channel();
    log::Info("channel " + std::to_string(channel.number) + ": polling " +
              std::to_string(slots_.size()) + " dispensers on " + channel.device);
    while (!Stopping()) {
        Sweep();
        WaitForWork(std::chrono::milliseconds(polling_.intervalMs));
    }
}

bool ChannelPoller::Stopping() {
    const std::lock_guard lock(queueMutex_);
    return stopping_;
}

bool ChannelPoller::OpenLine() {
    if (lineOpen_) {
        return true;
    }
    const auto failure = line_.Open();
    lineOpen_ = !failure;
    if (lineOpen_) {
        if (!openFailure_.empty()) {
            log::Info("channel " + std::to_string(line_.Number()) + ": line open");
            openFailure_.clear();
        }
        return true;
    }
    if (*failure != openFailure_) {
        log::Warn("cannot open the line: " + *failure);
        openFailure_ = *failure;
    }
    // Each dispenser's turn fails at once: counted as a failed poll, so a
    // line that cannot be opened shows in the figures.
    const PollFailure kind = PollFailureOf(line_.LastFailure());
    for (auto& slot : slots_) {
        metrics_.Polled();
        PollFailed(slot, *failure, kind);
    }
    return false;
}

void ChannelPoller::Sweep() {
    if (!OpenLine()) {
        return;
    }
    for (auto& slot : slots_) {
        RunCommands();
        if (Stopping()) {
            return;
        }
        PollOne(slot);
    }
    RunCommands();
}

void ChannelPoller::WaitForWork(std::chrono::milliseconds pause) {
    // The deadline is fixed once, so commands that arrive during the pause do not push the next
    // sweep back by a full interval each.
    const auto until = std::chrono::steady_clock::now() + pause;
    while (true) {
        std::unique_lock lock(queueMutex_);
        queueReady_.wait_until(lock, until, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_ || queue_.empty()) {
            return;
        }
        // RunCommands takes queueMutex_ itself, so holding it here would deadlock.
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
        // Runs without the lock, so other threads can post while a driver call takes its time.
        task();
    }
}

std::future<Outcome> ChannelPoller::Post(std::function<Outcome()> command, bool first) {
    std::packaged_task<Outcome()> task([command = std::move(command)] {
        try {
            return command();
        } catch (const std::exception& error) {
            return Outcome{OutcomeKind::Failed, error.what()};
        }
    });
    auto future = task.get_future();
    {
        const std::lock_guard lock(queueMutex_);
        if (stopping_) {
            std::promise<Outcome> refused;
            refused.set_value({OutcomeKind::Stopping, "the service is stopping"});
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

// --- Polling -----------------------------------------------------------------

namespace {

// The pending prices and level become those in force.
void TakePending(Pump& pump) {
    for (const auto& p : pump.pendingPrices) {
        for (auto& n : pump.nozzles) {
            if (n.nozzle == p.nozzle) {
                n.prices[p.level] = p.price;
            }
        }
    }
    if (pump.pendingPriceLevel) {
        pump.priceLevel = *pump.pendingPriceLevel;
    }
    pump.pendingPrices.clear();
    pump.pendingPriceLevel.reset();
}

}  // namespace

void ChannelPoller::PollOne(Slot& slot) {
    polls_.fetch_add(1, std::memory_order_relaxed);
    metrics_.Polled();
    const std::string name = PumpName(line_.Number(), slot.number);
    PumpState state = PumpState::Idle;
    try {
        state = tracker_.ReadState(slot.number);
    } catch (const LineError& error) {
        PollFailed(slot, error.what(), PollFailureOf(error.Failure()));
        return;
    }
    if (!model_.Snapshot(slot.number).online) {
        log::Info(name + ": online, " + std::string(StateName(state, true)));
    }
    model_.Update(slot.number, [&](Pump& pump) {
        pump.online = true;
        pump.failedPolls = 0;
    });
    tracker_.Show(slot.number, state);
    try {
        if (latch_.Latched() && !emergencyPending_.load() &&
            (state == PumpState::Authorised || state == PumpState::Fuelling)) {
            // Started at the dispenser, or a stop that did not reach it:
            // the emergency stop holds for every pump.
            line_.Stop(slot.number);
            log::Warn(name + ": stopped: the emergency stop holds");
        }
        if (Delivering(state)) {
            tracker_.Follow(slot.number, state);
        } else if (book_.Open(slot.number) == nullptr || tracker_.Settle(slot.number, state)) {
            if (!slot.pricesApplied) {
                ApplyPrices(slot);
            } else {
                ApplyPending(slot.number);
            }
        }
    } catch (const LineError& error) {
        // The dispenser answered its poll; a failed readout is kept as its
        // last error and retried on the next round.
        model_.Update(slot.number, [&](Pump& pump) { pump.lastError = error.what(); });
    } catch (const std::exception& error) {
        log::Error(name + ": " + error.what());
        model_.Update(slot.number, [&](Pump& pump) { pump.lastError = error.what(); });
    }
}

void ChannelPoller::PollFailed(Slot& slot, const std::string& message, PollFailure kind) {
    metrics_.PollFailed(kind);
    const Pump before = model_.Snapshot(slot.number);
    const bool goesOffline = before.online && before.failedPolls + 1 >= polling_.offlineAfter;
    const bool firstTime = !before.lastError || *before.lastError != message;
    model_.Update(slot.number, [&](Pump& pump) {
        pump.failedPolls = std::min(pump.failedPolls + 1, 1 << 20);
        pump.lastError = message;
        if (pump.failedPolls >= polling_.offlineAfter) {
            pump.online = false;
        }
    });
    const std::string name = PumpName(line_.Number(), slot.number);
    if (goesOffline) {
        log::Warn(name + ": offline: " + message);
    } else if (firstTime) {
        log::Debug(name + ": poll failed: " + message);
    }
}

void ChannelPoller::ApplyPending(int dispenser) {
    const Pump pump = model_.Snapshot(dispenser);
    if (pump.pendingPrices.empty() && !pump.pendingPriceLevel) {
        return;
    }
    for (const auto& p : pump.pendingPrices) {
        line_.SetPrice(dispenser, p.nozzle, p.level, p.price);
    }
    if (pump.pendingPriceLevel) {
        line_.SelectPriceLevel(dispenser, *pump.pendingPriceLevel);
    }
    model_.Update(dispenser, TakePending);
    log::Info(PumpName(line_.Number(), dispenser) + ": pending prices set");
}

void ChannelPoller::ApplyPrices(Slot& slot) {
    // Everything goes now, pending changes with it.
    model_.Update(slot.number, TakePending);
    const Pump pump = model_.Snapshot(slot.number);
    for (const auto& nozzle : pump.nozzles) {
        for (int level = 0; level < 2; ++level) {
            line_.SetPrice(slot.number, nozzle.nozzle, level, nozzle.prices[level]);
        }
    }
    line_.SelectPriceLevel(slot.number, pump.priceLevel);
    slot.pricesApplied = true;
    log::Debug(PumpName(line_.Number(), slot.number) + ": prices set");
}

// --- Commands ----------------------------------------------------------------

std::future<Outcome> ChannelPoller::Authorize(int dispenser, std::optional<Preset> preset,
                                              SaleTerms terms) {
    return Post([this, dispenser, preset, terms = std::move(terms)] {
        return commands_.Authorize(dispenser, preset, terms);
    });
}

std::future<Outcome> ChannelPoller::StopPump(int dispenser) {
    return Post([this, dispenser] { return commands_.Stop(dispenser); });
}

std::future<Outcome> ChannelPoller::SetPrice(int dispenser, int nozzle, int level, double price) {
    return Post([this, dispenser, nozzle, level, price] {
        return commands_.SetPrice(dispenser, nozzle, level, price);
    });
}

std::future<Outcome> ChannelPoller::SelectPriceLevel(int dispenser, int level) {
    return Post([this, dispenser, level] { return commands_.SelectPriceLevel(dispenser, level); });
}

std::future<Outcome> ChannelPoller::ReadTotals(int dispenser,
                                               std::shared_ptr<std::vector<NozzleTotals>> out) {
    return Post(
        [this, dispenser, out = std::move(out)] { return commands_.ReadTotals(dispenser, *out); });
}

std::future<Outcome> ChannelPoller::EmergencyStop(std::shared_ptr<StopResults> results) {
    return Post(
        [this, results = std::move(results)] {
            Outcome outcome = commands_.EmergencyStop(*results);
            emergencyPending_.store(false);
            return outcome;
        },
        true);
}

}  // namespace vm30::forecourt
