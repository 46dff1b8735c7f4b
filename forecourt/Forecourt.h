// The forecourt: the driver module loaded by name, the serial dispatcher
// that owns the lines, a poller per channel, the transaction store and the
// live events. The HTTP API is a thin layer over this class.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forecourt/ChannelPoller.h"
#include "forecourt/Config.h"
#include "forecourt/EmergencyLatch.h"
#include "forecourt/EventHub.h"
#include "forecourt/Metrics.h"
#include "forecourt/Outcome.h"
#include "forecourt/Reports.h"
#include "forecourt/Store.h"

namespace vm30 {
class TVM30;
namespace station {
class SerialDispatcher;
struct LineOptions;
struct TraceEvent;
}  // namespace station
}  // namespace vm30

namespace vm30::forecourt {

class DatabaseLock;
class DriverModule;
class PumpViews;
class SimulatedChannel;

// A grade's new price, from the POS or the head office.
struct GradePriceRequest {
    std::optional<int> gradeId;  // a [[grade]]: its nozzles, and its price kept
    std::string gradeName;       // and the nozzles of no [[grade]] of this name
    double prices[2] = {0.0, 0.0};
    std::optional<int> level;                 // only this level; the other stays
    std::optional<std::pair<int, int>> pump;  // only this pump; the grade's price stays
    std::string source;                       // logged with every nozzle's change
    // The message stored with the prices (a command's result), from the
    // changes as logged; and a held command they carry out, dropped with them.
    std::function<std::pair<std::string, std::string>(const std::vector<PriceChange>&)> message;
    std::optional<std::string> doneCommand;
};

// A nozzle a price goes to.
struct PriceTarget {
    int channel = 0;
    int dispenser = 0;
    int nozzle = 0;
    std::uint8_t configByte = 0;  // its line's
};

class Forecourt {
public:
    // Loads the module, opens the store, starts the simulated lines of the
    // configuration; the pollers start with Start(). Throws
    // std::runtime_error with one line on any failure.
    Forecourt(const Config& config, const std::string& modulePath, const std::string& dataDir);
    ~Forecourt();
    Forecourt(const Forecourt&) = delete;
    Forecourt& operator=(const Forecourt&) = delete;
    Forecourt(Forecourt&&) = delete;
    Forecourt& operator=(Forecourt&&) = delete;

    void Start();
    void Stop();

    [[nodiscard]] const Config& Configuration() const { return config_; }
    [[nodiscard]] Store& Transactions() { return *store_; }
    [[nodiscard]] EventHub& Events() { return hub_; }
    [[nodiscard]] Metrics& Figures() { return *metrics_; }
    // Every figure as a scrape of /metrics answers it: the counters kept
    // as they go and what is read now (pumps by state, round trips,
    // event-stream subscribers).
    [[nodiscard]] std::string MetricsText() const;

    [[nodiscard]] std::optional<Pump> PumpOf(int channel, int dispenser) const;
    // Appends every pump as the API shows it, comma-separated JSON objects.
    void AppendPumpsJson(std::string& out) const;
    // Appends one pump as the API shows it; false when it has no text yet.
    bool AppendPumpJson(int channel, int dispenser, std::string& out) const;

    // Each waits for the channel's poller; a channel that does not get to it
    // within the command timeout answers TimedOut, and a pump that is not
    // configured UnknownPump.
    // Done with the id of the sale it created (or resumed).
    Outcome Authorize(int channel, int dispenser, std::optional<Preset> preset,
                      const SaleTerms& terms = {});
    Outcome StopPump(int channel, int dispenser);
    Outcome SetPrice(int channel, int dispenser, int nozzle, int level, double price);
    Outcome SelectPriceLevel(int channel, int dispenser, int level);
    Outcome ReadTotals(int channel, int dispenser, std::vector<NozzleTotals>& totals);

    // The configured grades with the prices in force (the last the POS or
    // the head office set for the whole grade).
    [[nodiscard]] std::vector<GradeConfig> Grades();
    // The grade's prices (levels 0 and 1) on every nozzle of it on every
    // pump, each rounded to what its line carries; every nozzle's change is
    // logged with `source`. False for an unknown grade.
    bool SetGradePrices(int gradeId, const double (&prices)[2], const std::string& source,
                        GradePriceResult& result);
    // The same for a grade by id or name, one level or both, every pump or
    // one. False for an unknown grade id.
    bool SetGradePrices(const GradePriceRequest& request, GradePriceResult& result);
    // The nozzles the request's prices go to, pump by pump.
    [[nodiscard]] std::vector<PriceTarget> PriceTargets(const GradePriceRequest& request) const;
    // The highest price every channel selling the grade can carry.
    [[nodiscard]] double GradePriceLimit(int gradeId) const;
    // Latches first (kept in the store), so that no authorisation queued
    // behind the stops starts a pump; then one stop to every pump.
    EmergencyResult EmergencyStop();
    // Lets pumps be authorised again. False when it was not latched.
    bool ReleaseEmergencyStop();
    [[nodiscard]] bool EmergencyLatched() const { return latch_.Latched(); }
    [[nodiscard]] std::vector<ChannelStats> LineStats() const;

    // Closes the open shift with every pump's counters read now, opens the
    // next, and returns the closed shift's report (JSON text).
    std::string CloseShift();

    // The simulated line of a channel, or null for a real one.
    [[nodiscard]] SimulatedChannel* Simulation(int channel) const;
    // The options the dispatcher holds for the channel's line.
    [[nodiscard]] station::LineOptions LineOptionsOf(int channel) const;
    // Sees every frame on every line (tests); set before Start().
    void SetTraceHook(const std::function<void(const station::TraceEvent&)>& hook);

private:
    ChannelPoller* PollerOf(int channel) const;
    template <typename Command>
    Outcome Run(int channel, int dispenser, Command command) const;
    Outcome Wait(std::future<Outcome> future, int channel) const;
    // Every pump's counters, JSON by "channel/dispenser" (null: unread).
    std::string ReadAllTotals();
    // The first run opens the first shift; the caller holds shiftMutex_.
    void OpenShiftIfNone();
    void LogPriceChange(int channel, int dispenser, int nozzle, int level, double price,
                        const Outcome& outcome, const std::string& source);

    Config config_;
    std::unique_ptr<Metrics> metrics_;  // before the pollers, which count into it
    std::unique_ptr<DriverModule> module_;
    std::unique_ptr<station::SerialDispatcher> dispatcher_;
    std::map<int, std::unique_ptr<SimulatedChannel>> simulations_;
    std::map<int, std::string> devices_;  // each channel's line as assigned
    std::unique_ptr<DatabaseLock> lock_;  // held while the store is open
    std::unique_ptr<Store> store_;
    EmergencyLatch latch_;
    std::mutex latchMutex_;  // one latch change at a time, store and events in order
    EventHub hub_;
    std::unique_ptr<PumpViews> views_;  // told by the pollers, so it outlives them
    std::vector<std::unique_ptr<TVM30>> drivers_;
    std::vector<std::unique_ptr<ChannelPoller>> pollers_;
    std::mutex shiftMutex_;    // one shift opened or closed at a time
    std::thread shiftOpener_;  // the first run's first shift, off the start
};

}  // namespace vm30::forecourt
