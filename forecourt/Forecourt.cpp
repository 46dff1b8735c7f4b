// Wiring of the module, the dispatcher, the pollers, the store and the events.
#include "forecourt/Forecourt.h"

#include <prometheus/metric_family.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "dispatcher/SerialDispatcher.h"
#include "driver/Configuration.h"
#include "driver/VM30.h"
#include "forecourt/Backup.h"
#include "forecourt/JsonViews.h"
#include "forecourt/Log.h"
#include "forecourt/ModuleLoader.h"
#include "forecourt/PumpViews.h"
#include "forecourt/SimulatedChannel.h"
#include "forecourt/Text.h"

namespace vm30::forecourt {

namespace {

// Places a relative path under the data directory: "forecourt.db" with "/data" becomes
// "/data/forecourt.db". An absolute path, or any path when dataDir is empty, stays as it is.
std::string ResolvePath(const std::string& path, const std::string& dataDir) {
    const std::filesystem::path p(path);
    return p.is_absolute() || dataDir.empty() ? path
                                              : (std::filesystem::path(dataDir) / p).string();
}

}  // namespace

Forecourt::Forecourt(const Config& config, const std::string& modulePath,
                     const std::string& dataDir)
    : config_(config),
      metrics_(std::make_unique<Metrics>(config_)),
      module_(std::make_unique<DriverModule>(modulePath)),
      dispatcher_(std::make_unique<station::SerialDispatcher>()),
      hub_(static_cast<std::size_t>(config.service.maxEventStreams)),
      views_(std::make_unique<PumpViews>(config_, hub_)) {
    if (!dataDir.empty()) {
        std::filesystem::create_directories(dataDir);
    }
    // One service per database: a second one, or a restore, is refused.
    const std::string database = ResolvePath(config_.service.database, dataDir);
    lock_ = std::make_unique<DatabaseLock>(database);
    store_ = std::make_unique<Store>(database);
    latch_.Set(store_->EmergencyLatched());
    store_->WatchLatch(&latch_);
    store_->SetMoneyDecimals(config_.service.moneyDecimals);
    // Every change of a sale, as it is stored.
    store_->OnSaleChanged([this](const Transaction& sale) {
        hub_.Publish({"sale", std::nullopt, JsonText(SaleJson(sale))});
    });
    if (latch_.Latched()) {
        log::Warn("the emergency stop holds from the last run: no pump starts until released");
    }
    for (const auto& channel : config_.channels) {
        std::string device = channel.device;
        if (channel.Simulated()) {
            SimulationOptions options;
            options.configByte = channel.configByte;
            options.dispensers = channel.dispensers;
            options.timeFactor = config_.simulation.timeFactor;
            options.pace = config_.simulation.pace;
            // A stable path, so that a line that went away is found again.
            if (!dataDir.empty()) {
                options.linkPath = (std::filesystem::absolute(dataDir) /
                                    ("simulated-line-" + std::to_string(channel.number)))
                                       .string();
            }
            auto simulation = StartSimulatedChannel(options);
            device = simulation->DevicePath();
            simulations_[channel.number] = std::move(simulation);
        }
        const auto line = static_cast<std::uint8_t>(channel.number);
        dispatcher_->AssignLine(line, device);
        devices_[channel.number] = device;
        station::LineOptions options;
        options.responseTimeout = std::chrono::milliseconds(channel.responseTimeoutMs);
        options.byteTimeout = std::chrono::milliseconds(channel.byteTimeoutMs);
        options.retries = static_cast<std::uint8_t>(channel.retries);
        options.replyAddress = channel.replyAddress;
        options.echo = channel.echo;
        dispatcher_->SetOptions(line, options);
        // Two driver objects per channel, called only by that channel's
        // poller: one for the commands, and one for the delivery readouts
        // that never holds a money preset, so its readouts are the money
        // metered whatever preset the other holds, in this run or the last.
        drivers_.push_back(module_->Create(channel.configByte, *dispatcher_));
        TVM30& commands = *drivers_.back();
        drivers_.push_back(module_->Create(channel.configByte, *dispatcher_));
        pollers_.push_back(std::make_unique<ChannelPoller>(
            channel, config_.polling, commands, *drivers_.back(), *dispatcher_, *store_, *views_,
            latch_, *metrics_->Channel(channel.number)));
        log::Info("channel " + std::to_string(channel.number) + ": " +
                  (channel.Simulated() ? "simulated line on " + device : device));
    }
}

Forecourt::~Forecourt() { Stop(); }

void Forecourt::Start() {
    for (auto& poller : pollers_) {
        poller->Start();
    }
    shiftOpener_ = std::thread([this] {
        try {
            const std::lock_guard lock(shiftMutex_);
            OpenShiftIfNone();
        } catch (const std::exception& error) {
            log::Error(std::string("no shift opened: ") + error.what());
        }
    });
}

void Forecourt::Stop() {
    hub_.Shutdown();
    for (auto& poller : pollers_) {
        poller->Stop();
    }
    // Its reads are answered (or refused) once the pollers have stopped.
    if (shiftOpener_.joinable()) {
        shiftOpener_.join();
    }
}

void Forecourt::AppendPumpsJson(std::string& out) const { views_->AppendPumpsJson(out); }

bool Forecourt::AppendPumpJson(int channel, int dispenser, std::string& out) const {
    return views_->AppendPumpJson(channel, dispenser, out);
}

std::optional<Pump> Forecourt::PumpOf(int channel, int dispenser) const {
    const ChannelPoller* poller = PollerOf(channel);
    return poller != nullptr ? poller->PumpOf(dispenser) : std::nullopt;
}

ChannelPoller* Forecourt::PollerOf(int channel) const {
    for (const auto& poller : pollers_) {
        if (poller->Number() == channel) {
            return poller.get();
        }
    }
    return nullptr;
}

Outcome Forecourt::Wait(std::future<Outcome> future, int channel) const {
    const auto timeout = std::chrono::milliseconds(config_.polling.commandTimeoutMs);
    if (future.wait_for(timeout) != std::future_status::ready) {
        return {OutcomeKind::TimedOut,
                "channel " + std::to_string(channel) + " did not carry out the command within " +
                    std::to_string(config_.polling.commandTimeoutMs) + " ms"};
    }
    return future.get();
}

// The command posted to the pump's poller, waited for; an unknown pump is
// answered here.
template <typename Command>
Outcome Forecourt::Run(int channel, int dispenser, Command command) const {
    ChannelPoller* poller = PollerOf(channel);
    if (poller == nullptr || !config_.HasPump(channel, dispenser)) {
        return {OutcomeKind::UnknownPump,
                "unknown pump " + std::to_string(channel) + "/" + std::to_string(dispenser)};
    }
    return Wait(command(*poller), channel);
}

Outcome Forecourt::Authorize(int channel, int dispenser, std::optional<Preset> preset,
                             const SaleTerms& terms) {
    return Run(channel, dispenser,
               [&](ChannelPoller& poller) { return poller.Authorize(dispenser, preset, terms); });
}

Outcome Forecourt::StopPump(int channel, int dispenser) {
    return Run(channel, dispenser,
               [&](ChannelPoller& poller) { return poller.StopPump(dispenser); });
}

Outcome Forecourt::SetPrice(int channel, int dispenser, int nozzle, int level, double price) {
    Outcome outcome = Run(channel, dispenser, [&](ChannelPoller& poller) {
        return poller.SetPrice(dispenser, nozzle, level, price);
    });
    if (outcome.kind != OutcomeKind::UnknownPump) {
        LogPriceChange(channel, dispenser, nozzle, level, price, outcome,
                       "PUT /api/v1/pumps/" + std::to_string(channel) + "/" +
                           std::to_string(dispenser) + "/prices");
    }
    return outcome;
}

void Forecourt::LogPriceChange(int channel, int dispenser, int nozzle, int level, double price,
                               const Outcome& outcome, const std::string& source) {
    PriceChange change;
    change.at = FormatTime(std::chrono::system_clock::now());
    change.source = source;
    if (const ChannelConfig* c = config_.Channel(channel)) {
        if (const NozzleConfig* n = c->Nozzle(nozzle)) {
            change.gradeId = n->gradeId;
        }
    }
    change.channel = channel;
    change.dispenser = dispenser;
    change.nozzle = nozzle;
    change.level = level;
    change.price = price;
    change.state = outcome.kind == OutcomeKind::Pending ? "pending"
                   : outcome.Ok()                       ? "applied"
                                                        : "failed";
    change.message = outcome.message;
    try {
        store_->LogPriceChanges({change});
    } catch (const std::exception& error) {
        log::Error(std::string("price change not logged: ") + error.what());
    }
}

std::vector<GradeConfig> Forecourt::Grades() {
    std::vector<GradeConfig> grades = config_.grades;
    for (const auto& stored : store_->GradePrices()) {
        for (auto& grade : grades) {
            if (grade.id == stored.gradeId) {
                grade.prices[stored.level] = stored.price;
            }
        }
    }
    return grades;
}

double Forecourt::GradePriceLimit(int gradeId) const {
    double limit = PriceLimitOf(0x00);
    for (const auto& channel : config_.channels) {
        for (const auto& nozzle : channel.nozzles) {
            if (nozzle.gradeId == gradeId) {
                limit = std::min(limit, PriceLimitOf(channel.configByte));
            }
        }
    }
    return limit;
}

bool Forecourt::SetGradePrices(int gradeId, const double (&prices)[2], const std::string& source,
                               GradePriceResult& result) {
    GradePriceRequest request;
    request.gradeId = gradeId;
    request.prices[0] = prices[0];
    request.prices[1] = prices[1];
    request.source = source;
    return SetGradePrices(request, result);
}

std::vector<PriceTarget> Forecourt::PriceTargets(const GradePriceRequest& request) const {
    std::vector<PriceTarget> targets;
    for (const auto& channel : config_.channels) {
        for (const int dispenser : channel.dispensers) {
            if (request.pump && *request.pump != std::pair{channel.number, dispenser}) {
                continue;
            }
            for (const auto& nozzle : channel.nozzles) {
                const bool ofGrade = nozzle.gradeId ? nozzle.gradeId == request.gradeId
                                                    : !request.gradeName.empty() &&
                                                          nozzle.grade == request.gradeName;
                if (ofGrade) {
                    targets.push_back(
                        {channel.number, dispenser, nozzle.number, channel.configByte});
                }
            }
        }
    }
    return targets;
}

bool Forecourt::SetGradePrices(const GradePriceRequest& request, GradePriceResult& result) {
    if (request.gradeId && config_.Grade(*request.gradeId) == nullptr) {
        return false;
    }
    struct Sent {
        int channel;
        int dispenser;
        int nozzle;
        int level;
        double price;
        std::future<Outcome> future;
    };
    // Every command queued first, so that the channels work at once.
    std::vector<Sent> sent;
    for (const auto& target : PriceTargets(request)) {
        ChannelPoller* poller = PollerOf(target.channel);
        const double steps = DecodeConfiguration(target.configByte).priceScale * 10.0;
        for (int level = 0; level < 2; ++level) {
            if (request.level && *request.level != level) {
                continue;
            }
            const double price = std::round(request.prices[level] * steps) / steps;
            sent.push_back({target.channel, target.dispenser, target.nozzle, level, price,
                            poller->SetPrice(target.dispenser, target.nozzle, level, price)});
        }
    }
    std::map<std::pair<int, int>, std::pair<bool, std::string>> pumps;  // pending, failure
    PriceWrite write;
    const std::string now = FormatTime(std::chrono::system_clock::now());
    for (auto& s : sent) {
        const Outcome outcome = Wait(std::move(s.future), s.channel);
        auto& pump = pumps[{s.channel, s.dispenser}];
        if (outcome.kind == OutcomeKind::Pending) {
            pump.first = true;
        } else if (!outcome.Ok() && pump.second.empty()) {
            pump.second = outcome.message;
        }
        const NozzleConfig* nozzle = config_.Channel(s.channel)->Nozzle(s.nozzle);
        write.changes.push_back({0, now, request.source, nozzle->gradeId, s.channel, s.dispenser,
                                 s.nozzle, s.level, s.price,
                                 outcome.kind == OutcomeKind::Pending ? "pending"
                                 : outcome.Ok()                       ? "applied"
                                                                      : "failed",
                                 outcome.message});
    }
    for (const auto& [at, state] : pumps) {
        if (!state.second.empty()) {
            result.failed.push_back({at.first, at.second, state.second});
        } else if (state.first) {
            result.pending.push_back(at);
        } else {
            result.applied.push_back(at);
        }
    }
    // The grade's own price is what every pump of it sells at: one pump's
    // price is that pump's alone.
    if (request.gradeId && !request.pump) {
        for (int level = 0; level < 2; ++level) {
            if (!request.level || *request.level == level) {
                write.gradePrices.push_back({*request.gradeId, level, request.prices[level]});
            }
        }
    }
    write.message = request.message;
    write.doneCommand = request.doneCommand;
    store_->StorePrices(write);
    log::Info("grade " + (request.gradeId ? std::to_string(*request.gradeId) : request.gradeName) +
              " prices: " + std::to_string(result.applied.size()) + " pumps now, " +
              std::to_string(result.pending.size()) + " pending, " +
              std::to_string(result.failed.size()) + " failed");
    return true;
}

Outcome Forecourt::SelectPriceLevel(int channel, int dispenser, int level) {
    return Run(channel, dispenser,
               [&](ChannelPoller& poller) { return poller.SelectPriceLevel(dispenser, level); });
}

Outcome Forecourt::ReadTotals(int channel, int dispenser, std::vector<NozzleTotals>& totals) {
    auto out = std::make_shared<std::vector<NozzleTotals>>();
    Outcome outcome = Run(channel, dispenser,
                          [&](ChannelPoller& poller) { return poller.ReadTotals(dispenser, out); });
    if (outcome.Ok()) {
        totals = *out;
    }
    return outcome;
}

namespace {

Event LatchEvent(bool latched) {
    return {"emergency", std::nullopt, latched ? R"({"latched":true})" : R"({"latched":false})"};
}

}  // namespace

EmergencyResult Forecourt::EmergencyStop() {
    log::Warn("emergency stop of every pump");
    const std::lock_guard lock(latchMutex_);
    for (const auto& poller : pollers_) {
        poller->ExpectEmergencyStop();
    }
    latch_.Set(true);
    // Every channel at once: each poller puts the stop first in its queue.
    std::vector<std::pair<int, std::future<Outcome>>> futures;
    std::vector<std::shared_ptr<StopResults>> results;
    for (const auto& poller : pollers_) {
        results.push_back(std::make_shared<StopResults>());
        futures.emplace_back(poller->Number(), poller->EmergencyStop(results.back()));
    }
    // Kept while the stops go out: a restart keeps the latch.
    try {
        store_->SetEmergencyLatched(true);
    } catch (const std::exception& error) {
        log::Error(std::string("the emergency stop is not kept across a restart: ") + error.what());
    }
    hub_.Publish(LatchEvent(true));
    EmergencyResult result;
    for (std::size_t i = 0; i < futures.size(); ++i) {
        const int channel = futures[i].first;
        const Outcome outcome = Wait(std::move(futures[i].second), channel);
        if (!outcome.Ok()) {
            for (const int dispenser : config_.Channel(channel)->dispensers) {
                result.failed.push_back({channel, dispenser, outcome.message});
            }
            continue;
        }
        for (const auto& [dispenser, message] : *results[i]) {
            if (message.empty()) {
                result.stopped.emplace_back(channel, dispenser);
            } else {
                result.failed.push_back({channel, dispenser, message});
            }
        }
    }
    return result;
}

bool Forecourt::ReleaseEmergencyStop() {
    const std::lock_guard lock(latchMutex_);
    if (!latch_.Latched()) {
        return false;
    }
    // Stored first: a release that is not kept must not let pumps start.
    store_->SetEmergencyLatched(false);
    latch_.Set(false);
    log::Warn("emergency stop released");
    hub_.Publish(LatchEvent(false));
    return true;
}

std::vector<ChannelStats> Forecourt::LineStats() const {
    std::vector<ChannelStats> stats;
    for (const auto& poller : pollers_) {
        const auto line = static_cast<std::uint8_t>(poller->Number());
        const station::LineStatistics s = dispatcher_->Statistics(line);
        const auto ms = [](std::chrono::steady_clock::duration d) {
            // Keeps fractions, so 1500 microseconds become 1.5 and not 1.
            return std::chrono::duration<double, std::milli>(d).count();
        };
        // The path as assigned, not asked of the dispatcher: that waits for
        // the exchange under way on the line.
        stats.push_back({poller->Number(), devices_.at(poller->Number()), poller->Polls(),
                         s.exchanges, s.accepted, s.timeouts, s.shortReplies, s.rejected,
                         s.ioErrors, s.retries, s.noiseBytes, s.reopens, ms(s.RoundTripMean()),
                         ms(s.roundTripMax)});
    }
    return stats;
}

std::string Forecourt::MetricsText() const {
    // Every state has its sample, at zero when no pump is in it.
    std::vector<std::pair<std::string, double>> states;
    for (const std::string_view name : {"idle", "calling", "authorised", "fuelling", "suspended",
                                        "finished", "error", "offline"}) {
        states.emplace_back(name, 0.0);
    }
    std::vector<metrics::RoundTrips> roundTrips;
    for (const auto& poller : pollers_) {
        for (const int dispenser : config_.Channel(poller->Number())->dispensers) {
            const auto pump = poller->PumpOf(dispenser);
            const std::string_view state =
                pump ? StateName(pump->state, pump->online) : std::string_view("offline");
            for (auto& [name, count] : states) {
                count += name == state ? 1.0 : 0.0;
            }
        }
        const station::LineStatistics s =
            dispatcher_->Statistics(static_cast<std::uint8_t>(poller->Number()));
        roundTrips.push_back({poller->Number(),
                              {s.roundTripBuckets.begin(), s.roundTripBuckets.end()},
                              std::chrono::duration<double>(s.roundTripTotal).count()});
    }
    std::vector<prometheus::MetricFamily> now;
    now.push_back(metrics::GaugeFamily("vm30_pumps", "Pumps by state", "state", states));
    now.push_back(metrics::RoundTripFamily(roundTrips));
    now.push_back(metrics::Gauge("vm30_event_stream_subscribers", "Open event streams",
                                 static_cast<double>(hub_.Subscribers())));
    // The fleet link's outbox depth (records not yet sent) goes here, as the
    // gauge vm30_outbox_depth, once the service has that link.
    return metrics_->Text(now);
}

// Null for an unknown channel and for one on a real device. The object stays owned by
// simulations_, so callers must not delete it.
SimulatedChannel* Forecourt::Simulation(int channel) const {
    const auto found = simulations_.find(channel);
    return found != simulations_.end() ? found->second.get() : nullptr;
}

station::LineOptions Forecourt::LineOptionsOf(int channel) const {
    return dispatcher_->Options(static_cast<std::uint8_t>(channel));
}

void Forecourt::SetTraceHook(const std::function<void(const station::TraceEvent&)>& hook) {
    dispatcher_->SetTraceHook(hook);
}

}  // namespace vm30::forecourt
