// The link to the head office: the outbox sender, the station's status and
// pumps, and the commands the head office sends.
#include "forecourt/FleetLink.h"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "forecourt/EventHub.h"
#include "forecourt/Forecourt.h"
#include "forecourt/Log.h"
#include "forecourt/Text.h"

namespace vm30::forecourt {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Messages sent and not yet acknowledged at most: enough to keep a slow
// link busy, few enough that a reconnect sends little twice.
constexpr std::size_t kWindow = 200;

template <typename T>
json OrNull(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

std::string Resolve(const std::string& path, const std::string& dataDir) {
    const std::filesystem::path p(path);
    return p.is_absolute() || dataDir.empty() ? path
                                              : (std::filesystem::path(dataDir) / p).string();
}

std::string SaleGrade(const Config& config, const Transaction& t) {
    const ChannelConfig* channel = config.Channel(t.channel);
    const NozzleConfig* nozzle =
        channel != nullptr && t.nozzle ? channel->Nozzle(*t.nozzle) : nullptr;
    return nozzle != nullptr ? nozzle->grade : std::string();
}

std::string Offline(const std::string& station) {
    return json{{"schema", fleet::kStatusSchema}, {"station", station}, {"state", "offline"}}
        .dump();
}

}  // namespace

FleetLink::FleetLink(const FleetConfig& config, Forecourt& forecourt, const std::string& dataDir)
    : config_(config), forecourt_(forecourt) {
    options_.broker = fleet::ParseBrokerUrl(config.broker);
    options_.credentials = fleet::ReadCredentials(Resolve(config.credentialsFile, dataDir));
    options_.caFile = config.caFile.empty() ? "" : Resolve(config.caFile, dataDir);
    options_.clientId = "vm30-station-" + config.station;
    // The broker keeps the commands sent while the station is away.
    options_.cleanSession = false;
    options_.keepAliveS = config.keepAliveS;
    options_.willTopic = fleet::StationTopic(config.station, "status");
    options_.willPayload = Offline(config.station);
    options_.willRetain = true;
    url_ = (options_.broker.tls ? "mqtts://" : "mqtt://") + options_.broker.host + ":" +
           std::to_string(options_.broker.port);
    if (options_.broker.tls && !options_.caFile.empty() &&
        !std::filesystem::is_regular_file(options_.caFile)) {
        throw std::runtime_error("fleet.ca_file " + options_.caFile + ": cannot be read");
    }
    // Throws now, on a file it cannot use, rather than on every reconnect.
    const fleet::MqttClient check(options_);
    const std::string station = config.station;
    const Config& whole = forecourt.Configuration();
    OutboxMessages messages;
    messages.sale = [station, &whole](const Transaction& t) {
        const std::string grade = SaleGrade(whole, t);
        const json sale = {{"schema", fleet::kSaleSchema},
                           {"station", station},
                           {"sale_id", t.id},
                           {"state", t.state},
                           {"pump", {{"channel", t.channel}, {"dispenser", t.dispenser}}},
                           {"nozzle", OrNull(t.nozzle)},
                           {"grade", grade.empty() ? json(nullptr) : json(grade)},
                           {"volume", t.volume},
                           {"amount", t.amount},
                           {"unit_price", OrNull(t.unitPrice)},
                           {"metered_amount", OrNull(t.meteredAmount)},
                           {"started_at", fleet::ToMs(t.startedAt)},
                           {"ended_at", fleet::ToMs(t.endedAt)},
                           {"queued_at", fleet::NowMs()},
                           {"recovered", t.recovered}};
        return std::pair{fleet::StationTopic(station, "sales"),
                         sale.dump(-1, ' ', false, json::error_handler_t::replace)};
    };
    messages.priceChange = [station, &whole](const PriceChange& c) {
        const ChannelConfig* channel = whole.Channel(c.channel);
        const NozzleConfig* nozzle = channel != nullptr ? channel->Nozzle(c.nozzle) : nullptr;
        const json change = {{"schema", fleet::kPriceChangeSchema},
                             {"station", station},
                             {"change_id", c.id},
                             {"at", fleet::ToMs(c.at)},
                             {"source", c.source},
                             {"grade_id", OrNull(c.gradeId)},
                             {"grade", nozzle != nullptr ? json(nozzle->grade) : json(nullptr)},
                             {"pump", {{"channel", c.channel}, {"dispenser", c.dispenser}}},
                             {"nozzle", c.nozzle},
                             {"level", c.level},
                             {"price", c.price},
                             {"state", c.state},
                             {"message", c.message.empty() ? json(nullptr) : json(c.message)},
                             {"queued_at", fleet::NowMs()}};
        return std::pair{fleet::StationTopic(station, "price-changes"),
                         change.dump(-1, ' ', false, json::error_handler_t::replace)};
    };
    messages.shift = [station](const ShiftRow& shift) {
        json report = json::parse(shift.report.value_or("{}"), nullptr, false);
        if (!report.is_object()) {
            report = json::object();
        }
        const json message = {{"schema", fleet::kShiftSchema},
                              {"station", station},
                              {"shift_id", shift.id},
                              {"opened_at", fleet::ToMs(shift.openedAt)},
                              {"closed_at", fleet::ToMs(shift.closedAt.value_or(""))},
                              {"sales", report.value("sales", 0)},
                              {"volume", report.value("volume", 0.0)},
                              {"amount", report.value("amount", 0.0)},
                              {"report", report},
                              {"queued_at", fleet::NowMs()}};
        return std::pair{fleet::StationTopic(station, "shifts"),
                         message.dump(-1, ' ', false, json::error_handler_t::replace)};
    };
    forecourt.Transactions().EnableOutbox(std::move(messages), config.maxBacklog);
}

FleetLink::~FleetLink() { Stop(); }

void FleetLink::Start() {
    pumpEvents_ = forecourt_.Events().Subscribe();
    for (const auto& command : forecourt_.Transactions().ScheduledCommands()) {
        log::Info("fleet: price command " + command.id + " held until " + command.effectiveAt);
    }
    link_ = std::thread([this] { Run(); });
    commands_ = std::thread([this] { RunCommands(); });
}

void FleetLink::Stop() {
    if (stop_.exchange(true)) {
        return;
    }
    pause_.notify_all();
    commandReady_.notify_all();
    if (link_.joinable()) {
        link_.join();
    }
    if (commands_.joinable()) {
        commands_.join();
    }
    if (pumpEvents_) {
        forecourt_.Events().Unsubscribe(pumpEvents_);
    }
}

void FleetLink::Pause(std::chrono::milliseconds time) {
    std::unique_lock lock(pauseMutex_);
    pause_.wait_for(lock, time, [this] { return stop_.load(); });
}

void FleetLink::Run() {
    auto backoff = std::chrono::milliseconds(200);
    std::string lastFailure;
    // Each kind of failure is told once until the link holds again, also
    // when kinds take turns (a refusal, then a connect that fails, then the
    // refusal again).
    std::set<std::string> told;
    while (!stop_.load()) {
        fleet::MqttClient client(options_);
        client.onPublished = [this](int mid, bool ok, int reason) {
            const auto found = inflight_.find(mid);
            const auto other = others_.find(mid);
            if (!ok) {
                // The link is dropped after a refusal: the first message
                // refused is the reason given for the reconnects. Later ones
                // of the same burst would name another topic each time, and
                // the same trouble would be told once per retry.
                if (refusal_.empty()) {
                    refusal_ = "refused a message on " +
                               (found != inflight_.end() ? found->second.topic
                                : other != others_.end() ? other->second
                                                         : std::string("a topic")) +
                               " (reason " + std::to_string(reason) + ")";
                }
                refused_ = true;
            } else if (found != inflight_.end()) {
                acked_.push_back(found->second.seq);
            }
            if (found != inflight_.end()) {
                inflight_.erase(found);
            }
            if (other != others_.end()) {
                others_.erase(other);
            }
        };
        client.onMessage = [this](std::string_view topic, std::string_view payload) {
            const std::lock_guard lock(commandMutex_);
            commandQueue_.emplace_back(std::string(topic), std::string(payload));
            commandReady_.notify_one();
        };
        const auto deadline = Clock::now() + std::chrono::seconds(std::max(5, config_.keepAliveS));
        std::string unanswered;
        // Tried first so that libmosquitto's blocking connect meets a broker
        // that answers, not a silent network it would wait on for minutes.
        if (fleet::BrokerAnswers(
                options_.broker,
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                stop_, unanswered) &&
            client.StartConnect()) {
            while (!stop_.load() && client.Loop(20) && !client.Connected() &&
                   Clock::now() < deadline) {
                ForwardPumpEvents(nullptr);
            }
        }
        refusal_.clear();
        if (client.Connected()) {
            if (lastFailure.rfind("refused", 0) != 0) {
                log::Info("fleet: connected to " + url_ + " as station " + config_.station);
            }
            const auto began = Clock::now();
            Session(client);
            // Only a link that held counts as mended: one the broker drops
            // at once is retried at the slower pace, and told once.
            if (Clock::now() - began > std::chrono::seconds(10)) {
                lastFailure.clear();
                told.clear();
                backoff = std::chrono::milliseconds(200);
            }
        }
        if (stop_.load()) {
            break;
        }
        const std::string reason = !refusal_.empty()            ? refusal_
                                   : !unanswered.empty()        ? unanswered
                                   : client.LastError().empty() ? "no answer"
                                                                : client.LastError();
        if (told.insert(reason).second) {
            const auto outbox = forecourt_.Transactions().Outbox();
            const std::string line = "fleet: broker " + url_ + ": " + reason +
                                     "; retrying, the outbox keeps " +
                                     std::to_string(outbox.queued + outbox.waiting) + " message(s)";
            reason.rfind("refused", 0) == 0 ? log::Error(line) : log::Warn(line);
        }
        lastFailure = reason;
        ForwardPumpEvents(nullptr);
        Pause(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
}

void FleetLink::Session(fleet::MqttClient& client) {
    // Everything not acknowledged is sent again, oldest first.
    inflight_.clear();
    others_.clear();
    acked_.clear();
    lastSent_ = 0;
    drained_ = false;
    refused_ = false;
    lastCount_ = -1;
    lastWaiting_ = 1;  // unknown: look
    statusVersion_ = ~std::uint64_t{0};
    client.Subscribe(fleet::StationTopic(config_.station, "commands/#"), 1);
    SendStatus(client, false);
    SendPumps(client);
    while (!stop_.load() && !refused_) {
        if (!client.Loop(20)) {
            return;
        }
        Store& store = forecourt_.Transactions();
        try {
            // The store is read only when something changed: an idle link
            // costs a poll of the socket and nothing more.
            bool changed = store.OutboxVersion() != statusVersion_;
            if (!acked_.empty()) {
                store.OutboxRemove(acked_);
                acked_.clear();
                changed = true;
                if (lastWaiting_ > 0) {
                    store.OutboxBackfill();
                }
            }
            if (!SendOutbox(client)) {
                return;
            }
            const bool due = Clock::now() - lastStatus_ > std::chrono::seconds(config_.heartbeatS);
            if (changed || due) {
                statusVersion_ = store.OutboxVersion();
                const auto outbox = store.Outbox();
                const std::int64_t count = outbox.queued + outbox.waiting;
                lastWaiting_ = outbox.waiting;
                if ((count == 0 && lastCount_ != 0) || due) {
                    SendStatus(client, true);
                }
                lastCount_ = count;
            }
        } catch (const std::exception& error) {
            log::Error(std::string("fleet: ") + error.what());
            Pause(std::chrono::milliseconds(500));
        }
        ForwardPumpEvents(&client);
    }
    if (stop_.load()) {
        client.Publish(fleet::StationTopic(config_.station, "status"), Offline(config_.station), 1,
                       true);
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < until && client.Loop(20)) {
            if (!acked_.empty()) {
                forecourt_.Transactions().OutboxRemove(acked_);
                acked_.clear();
            }
        }
        client.Disconnect();
        log::Info("fleet: disconnected, offline");
    } else {
        client.Disconnect();
    }
}

bool FleetLink::SendOutbox(fleet::MqttClient& client) {
    Store& store = forecourt_.Transactions();
    const std::uint64_t version = store.OutboxVersion();
    if (inflight_.size() >= kWindow || (drained_ && version == seenVersion_)) {
        return true;
    }
    seenVersion_ = version;
    const auto rows = store.OutboxAfter(lastSent_, static_cast<int>(kWindow - inflight_.size()));
    drained_ = rows.size() < kWindow - inflight_.size();
    for (const auto& row : rows) {
        const auto mid = client.Publish(row.topic, row.payload, 1, false);
        if (!mid) {
            return false;
        }
        inflight_[*mid] = {row.seq, row.topic};
        lastSent_ = row.seq;
    }
    return true;
}

void FleetLink::SendStatus(fleet::MqttClient& client, bool log) {
    const auto outbox = forecourt_.Transactions().Outbox();
    const bool full = outbox.waiting > 0;
    if (full && !backlogFull_) {
        log::Error("fleet: the outbox is full (" + std::to_string(config_.maxBacklog) +
                   " sales): later sales are stored and queued in order as it drains");
    }
    backlogFull_ = full;
    const json status = {
        {"schema", fleet::kStatusSchema},
        {"station", config_.station},
        {"state", "online"},
        {"at", fleet::NowMs()},
        {"first_sale_id", OrNull(outbox.firstSaleId)},
        {"last_sale_id", OrNull(outbox.lastSaleId)},
        {"acknowledged_through", OrNull(outbox.acknowledgedThrough)},
        {"first_shift_id", OrNull(outbox.shifts.first)},
        {"shifts_acknowledged_through", OrNull(outbox.shifts.acknowledgedThrough)},
        {"first_change_id", OrNull(outbox.changes.first)},
        {"changes_acknowledged_through", OrNull(outbox.changes.acknowledgedThrough)},
        {"outbox", outbox.queued + outbox.waiting},
        {"backlog_full", full}};
    const std::string topic = fleet::StationTopic(config_.station, "status");
    if (const auto mid = client.Publish(topic, status.dump(), 1, true)) {
        others_[*mid] = topic;
    }
    lastStatus_ = Clock::now();
    if (log) {
        log::Debug("fleet: status sent, outbox " + std::to_string(outbox.queued));
    }
}

void FleetLink::SendPump(fleet::MqttClient& client, int channel, int dispenser) {
    const auto pump = forecourt_.PumpOf(channel, dispenser);
    if (!pump) {
        return;
    }
    const json message = {{"schema", fleet::kPumpSchema},
                          {"station", config_.station},
                          {"pump", {{"channel", channel}, {"dispenser", dispenser}}},
                          {"state", std::string(StateName(pump->state, pump->online))},
                          {"online", pump->online},
                          {"at", fleet::NowMs()}};
    client.Publish(fleet::StationTopic(config_.station, "pumps/" + std::to_string(channel) + "-" +
                                                            std::to_string(dispenser)),
                   message.dump(), 1, true);
}

void FleetLink::SendPumps(fleet::MqttClient& client) {
    for (const auto& channel : forecourt_.Configuration().channels) {
        for (const int dispenser : channel.dispensers) {
            SendPump(client, channel.number, dispenser);
        }
    }
}

void FleetLink::ForwardPumpEvents(fleet::MqttClient* client) {
    if (!pumpEvents_) {
        return;
    }
    if (pumpEvents_->Closed()) {
        // Fell behind and was dropped: subscribe again, send every pump.
        forecourt_.Events().Unsubscribe(pumpEvents_);
        pumpEvents_ = forecourt_.Events().Subscribe();
        if (client != nullptr) {
            SendPumps(*client);
        }
        return;
    }
    // Only the latest state of each pump is sent.
    std::set<std::pair<int, int>> changed;
    while (auto event = pumpEvents_->Next(std::chrono::milliseconds(0))) {
        if (event->type != "pump") {
            continue;
        }
        const json pump = json::parse(event->data, nullptr, false);
        if (pump.is_object() && pump.contains("channel") && pump.contains("dispenser")) {
            changed.emplace(pump["channel"].get<int>(), pump["dispenser"].get<int>());
        }
    }
    if (client != nullptr) {
        for (const auto& [channel, dispenser] : changed) {
            SendPump(*client, channel, dispenser);
        }
    }
}

void FleetLink::RunCommands() {
    while (!stop_.load()) {
        std::pair<std::string, std::string> command;
        {
            std::unique_lock lock(commandMutex_);
            commandReady_.wait_for(lock, std::chrono::milliseconds(200),
                                   [this] { return stop_.load() || !commandQueue_.empty(); });
            if (stop_.load()) {
                return;
            }
            if (commandQueue_.empty()) {
                lock.unlock();
                RunDueCommands();
                continue;
            }
            command = std::move(commandQueue_.front());
            commandQueue_.pop_front();
        }
        try {
            Command(command.first, command.second);
        } catch (const std::exception& error) {
            log::Error("fleet: command on " + command.first + " not carried out: " + error.what());
        }
    }
}

void FleetLink::Command(const std::string& topic, const std::string& payload) {
    const auto parts = fleet::SplitTopic(topic);
    if (!parts || parts->station != config_.station) {
        return;
    }
    if (parts->leaf == "commands/price") {
        PriceCommand(payload, false);
    } else if (parts->leaf == "commands/resend") {
        const json command = json::parse(payload, nullptr, false);
        const auto ids = [&command](const char* key) {
            std::vector<std::int64_t> found;
            if (command.is_object() && command.contains(key) && command[key].is_array()) {
                for (const auto& id : command[key]) {
                    if (id.is_number_integer() && found.size() < fleet::kMaxResendIds) {
                        found.push_back(id.get<std::int64_t>());
                    }
                }
            }
            return found;
        };
        const OutboxIds asked{ids("sale_ids"), ids("shift_ids"), ids("change_ids")};
        const auto queued = forecourt_.Transactions().OutboxRequeue(asked);
        std::string what;
        for (const auto& [list, noun] :
             {std::pair{&asked.sales, " sale(s)"}, std::pair{&asked.shifts, " shift(s)"},
              std::pair{&asked.changes, " price change(s)"}}) {
            if (!list->empty()) {
                what += (what.empty() ? "" : ", ") + std::to_string(list->size()) + noun;
            }
        }
        if (what.empty()) {
            what = "nothing";
        }
        log::Info("fleet: the head office asked for " + what + " again; " + std::to_string(queued) +
                  " queued");
    } else {
        log::Warn("fleet: unknown command " + parts->leaf + " ignored");
    }
}

void FleetLink::PriceCommand(const std::string& payload, bool scheduled) {
    const json command = json::parse(payload, nullptr, false);
    json result = {{"schema", fleet::kPriceResultSchema},
                   {"station", config_.station},
                   {"command_id", ""},
                   {"status", "refused"},
                   {"reason", nullptr},
                   {"grade", ""},
                   {"price", 0},
                   {"level", 0},
                   {"effective_at", nullptr},
                   {"pumps", json::array()}};
    const auto refuse = [&](const std::string& reason) {
        result["status"] = "refused";
        result["reason"] = reason;
        result["pumps"] = json::array();
        result["at"] = fleet::NowMs();
        log::Warn("fleet: price command " + result["command_id"].get<std::string>() +
                  " refused: " + reason);
        forecourt_.Transactions().OutboxQueue(fleet::StationTopic(config_.station, "results"),
                                              result.dump());
    };
    if (!command.is_object() || !command.contains("command_id") ||
        !command["command_id"].is_string()) {
        log::Warn("fleet: a price command without a command id ignored");
        return;
    }
    result["command_id"] = command["command_id"];
    if (!command.contains("grade") || !command["grade"].is_string() || !command.contains("price") ||
        !command["price"].is_number()) {
        refuse("needs a grade and a price");
        return;
    }
    const std::string grade = command["grade"].get<std::string>();
    const double price = command["price"].get<double>();
    const int level = command.value("level", 0);
    result["grade"] = grade;
    result["price"] = price;
    result["level"] = level;
    if (level != 0 && level != 1) {
        refuse("the price level must be 0 or 1");
        return;
    }
    const Config& config = forecourt_.Configuration();
    const std::string commandId = command["command_id"].get<std::string>();
    // Through the grade path, as the POS sets a grade: a [[grade]] of that
    // name keeps its new price, and the nozzles named so without one (a
    // configuration without [[grade]] tables) take it too.
    GradePriceRequest request;
    request.gradeName = grade;
    for (const auto& g : config.grades) {
        if (g.name == grade) {
            request.gradeId = g.id;
            break;
        }
    }
    request.level = level;
    request.prices[level] = price;
    request.source = "fleet price command " + commandId;
    if (command.contains("pump")) {
        const auto& p = command["pump"];
        request.pump = std::pair{p.value("channel", 0), p.value("dispenser", 0)};
        if (!config.HasPump(request.pump->first, request.pump->second)) {
            refuse("no " + PumpName(request.pump->first, request.pump->second) +
                   " at this station");
            return;
        }
    }
    // Every nozzle that sells the grade, on every pump asked for: all or none.
    const auto targets = forecourt_.PriceTargets(request);
    for (const auto& target : targets) {
        if (!(price >= 0.0 && price <= PriceLimitOf(target.configByte))) {
            std::ostringstream text;
            text << "price " << price << " is above channel " << target.channel << "'s limit "
                 << PriceLimitOf(target.configByte);
            refuse(text.str());
            return;
        }
    }
    if (targets.empty()) {
        refuse(request.pump ? PumpName(request.pump->first, request.pump->second) +
                                  " sells no grade " + grade
                            : "no nozzle sells grade " + grade);
        return;
    }
    const std::string topic = fleet::StationTopic(config_.station, "results");
    if (command.contains("effective_at") && command["effective_at"].is_string() && !scheduled) {
        const auto at = NormaliseTime(command["effective_at"].get<std::string>());
        if (!at) {
            refuse("effective_at is not a UTC time");
            return;
        }
        result["effective_at"] = *at;
        if (*at > FormatTime(std::chrono::system_clock::now())) {
            forecourt_.Transactions().SaveScheduledCommand({commandId, payload, *at});
            result["status"] = "scheduled";
            for (const auto& target : targets) {
                result["pumps"].push_back({{"channel", target.channel},
                                           {"dispenser", target.dispenser},
                                           {"nozzle", target.nozzle},
                                           {"outcome", "scheduled"}});
            }
            result["at"] = fleet::NowMs();
            log::Info("fleet: price command " + commandId + " held until " + *at);
            forecourt_.Transactions().OutboxQueue(topic, result.dump());
            return;
        }
    }
    if (scheduled) {
        request.doneCommand = commandId;
    }
    // The result is built from the changes as they are logged and stored
    // with them: the price, its log and the answer commit together.
    request.message = [&result, &topic](const std::vector<PriceChange>& changes) {
        bool failed = false;
        bool pending = false;
        for (const auto& change : changes) {
            json entry = {{"channel", change.channel},
                          {"dispenser", change.dispenser},
                          {"nozzle", change.nozzle}};
            if (change.state == "applied") {
                entry["outcome"] = "set";
            } else if (change.state == "pending") {
                entry["outcome"] = "pending";
                pending = true;
            } else {
                entry["outcome"] = "failed";
                entry["detail"] = change.message;
                failed = true;
            }
            result["pumps"].push_back(entry);
        }
        result["status"] = failed ? "failed" : pending ? "pending" : "applied";
        if (failed) {
            result["reason"] = "a pump did not take the price";
        }
        result["at"] = fleet::NowMs();
        return std::pair{topic, result.dump(-1, ' ', false, json::error_handler_t::replace)};
    };
    GradePriceResult outcome;
    forecourt_.SetGradePrices(request, outcome);
    log::Info("fleet: price command " + commandId + ": " + grade + " " +
              result["status"].get<std::string>());
}

void FleetLink::RunDueCommands() {
    const std::string now = FormatTime(std::chrono::system_clock::now());
    for (const auto& command : forecourt_.Transactions().ScheduledCommands()) {
        if (command.effectiveAt > now || stop_.load()) {
            break;
        }
        PriceCommand(command.payload, true);
        forecourt_.Transactions().DropScheduledCommand(command.id);
    }
}

}  // namespace vm30::forecourt
