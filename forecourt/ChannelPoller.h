// One thread per channel that owns every driver call on that channel, so
// calls on one channel never overlap. It polls the channel's dispensers
// round robin and follows each delivery (DeliveryTracker); commands from the
// API are queued into the same loop (PumpCommands) and answered when done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forecourt/ChannelLine.h"
#include "forecourt/Config.h"
#include "forecourt/DeliveryBook.h"
#include "forecourt/DeliveryTracker.h"
#include "forecourt/Metrics.h"
#include "forecourt/Outcome.h"
#include "forecourt/PumpCommands.h"
#include "forecourt/PumpModel.h"
#include "forecourt/Store.h"

namespace vm30::forecourt {

class ChannelPoller {
public:
    // `observer` is told of every change of the channel's pumps, from the
    // poller's thread (and from this constructor, for the pumps as loaded).
    // `readouts`: the channel's second driver object, for delivery readouts
    // only (ChannelLine).
    // While `latch` holds, nothing starts a pump and a pump found delivering
    // is stopped.
    ChannelPoller(const ChannelConfig& channel, const PollingConfig& polling, TVM30& driver,
                  TVM30& readouts, station::SerialDispatcher& dispatcher, Store& store,
                  PumpObserver& observer, const EmergencyLatch& latch,
                  const ChannelMetrics& metrics);
    ~ChannelPoller();
    ChannelPoller(const ChannelPoller&) = delete;
    ChannelPoller& operator=(const ChannelPoller&) = delete;
    ChannelPoller(ChannelPoller&&) = delete;
    ChannelPoller& operator=(ChannelPoller&&) = delete;

    void Start();
    void Stop();

    [[nodiscard]] int Number() const { return line_.Number(); }
    [[nodiscard]] std::optional<Pump> PumpOf(int dispenser) const {
        return model_.PumpOf(dispenser);
    }
    [[nodiscard]] std::uint64_t Polls() const { return polls_.load(); }

    // Run on the poller's thread; each waits for its turn in the loop.
    std::future<Outcome> Authorize(int dispenser, std::optional<Preset> preset, SaleTerms terms);
    std::future<Outcome> StopPump(int dispenser);
    std::future<Outcome> SetPrice(int dispenser, int nozzle, int level, double price);
    std::future<Outcome> SelectPriceLevel(int dispenser, int level);
    std::future<Outcome> ReadTotals(int dispenser, std::shared_ptr<std::vector<NozzleTotals>> out);
    // Every dispenser of the channel that answers: one stop each, first in
    // the queue.
    std::future<Outcome> EmergencyStop(std::shared_ptr<StopResults> results);
    // Called before the latch is set: until the channel's own emergency stop
    // has gone out, its polls leave the stopping to it. A second stop would
    // end a delivery the first had only suspended, so which of the two a
    // pump got would depend on a race.
    void ExpectEmergencyStop() noexcept { emergencyPending_.store(true); }

private:
    struct Slot {
        int number = 0;
        bool pricesApplied = false;
    };

    void Run();
    bool Stopping();
    void RunCommands();
    void Sweep();
    bool OpenLine();
    void PollOne(Slot& slot);
    void PollFailed(Slot& slot, const std::string& message, PollFailure kind);
    void ApplyPrices(Slot& slot);
    // Sends the prices set while the pump was busy.
    void ApplyPending(int dispenser);
    std::future<Outcome> Post(std::function<Outcome()> command, bool first = false);
    void WaitForWork(std::chrono::milliseconds pause);

    PollingConfig polling_;
    const EmergencyLatch& latch_;
    const ChannelMetrics& metrics_;
    ChannelLine line_;
    PumpModel model_;
    DeliveryBook book_;
    DeliveryTracker tracker_;
    PumpCommands commands_;

    std::atomic<bool> emergencyPending_{false};
    std::vector<Slot> slots_;  // poller thread only
    bool lineOpen_ = false;
    std::string openFailure_;  // the last reason logged, so it is logged once

    std::mutex queueMutex_;
    std::condition_variable queueReady_;
    std::deque<std::packaged_task<Outcome()>> queue_;
    bool stopping_ = false;

    std::atomic<std::uint64_t> polls_{0};
    std::thread thread_;
};

}  // namespace vm30::forecourt
