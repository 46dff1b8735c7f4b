// One thread per channel that owns every driver call on that channel, so
// calls on one channel never overlap. It polls the channel's dispensers
// round robin, reads the delivery while one runs, journals each delivery it
// starts and records it when it ends. Commands from the API are queued into
// the same loop and answered when done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forecourt/Config.h"
#include "forecourt/Pump.h"
#include "forecourt/Store.h"

namespace vm30 {
class TVM30;
namespace station {
class SerialDispatcher;
}
}  // namespace vm30

namespace vm30::forecourt {

// What a command came to: 200, or the status the API answers with and why.
struct Outcome {
    int status = 200;  // 409 wrong state, 500 database, 502 line failure
    std::string message;

    [[nodiscard]] bool Ok() const { return status == 200; }
};

struct PollerHooks {
    // State, online, preset, prices, ... changed: the pump as the API shows it.
    std::function<void(const std::string& pumpJson)> pumpChanged;
    std::function<void(const Pump&)> progress;  // live volume and money
    std::function<void(const Transaction&)> recorded;
};

class ChannelPoller {
public:
    ChannelPoller(const ChannelConfig& channel, const PollingConfig& polling, TVM30& driver,
                  station::SerialDispatcher& dispatcher, Store& store, PollerHooks hooks);
    ~ChannelPoller();
    ChannelPoller(const ChannelPoller&) = delete;
    ChannelPoller& operator=(const ChannelPoller&) = delete;
    ChannelPoller(ChannelPoller&&) = delete;
    ChannelPoller& operator=(ChannelPoller&&) = delete;

    void Start();
    void Stop();

    [[nodiscard]] int Number() const { return channel_.number; }
    [[nodiscard]] std::optional<Pump> PumpOf(int dispenser) const;
    // Appends every pump of the channel as the API shows it, each JSON
    // object followed by a comma. The texts are rendered when a pump
    // changes, not when they are read.
    void AppendPumpsJson(std::string& out) const;
    [[nodiscard]] std::uint64_t Polls() const { return polls_.load(); }

    // Run on the poller's thread; each waits for its turn in the loop.
    std::future<Outcome> Authorize(int dispenser, std::optional<Preset> preset);
    std::future<Outcome> StopPump(int dispenser);
    std::future<Outcome> SetPrice(int dispenser, int nozzle, int level, double price);
    std::future<Outcome> SelectPriceLevel(int dispenser, int level);
    std::future<Outcome> ReadTotals(int dispenser, std::shared_ptr<std::vector<NozzleTotals>> out);
    // Every dispenser of the channel that answers: one stop each, first in
    // the queue. `failed` receives dispenser numbers with the reason.
    std::future<Outcome> EmergencyStop(
        std::shared_ptr<std::vector<std::pair<int, std::string>>> stopped);

private:
    struct Slot {
        int number = 0;
        std::optional<JournalEntry> journal;
        bool recovered = false;  // the journal entry came from an earlier run
        bool pricesApplied = false;
    };
    struct Failure {
        std::string message;  // UTF-8, with the line's own reason
    };

    void Run();
    void RunCommands();
    void Sweep();
    void PollOne(Slot& slot);
    void PollFailed(Slot& slot, const std::string& message);
    std::future<Outcome> Post(std::function<Outcome()> command, bool first = false);
    void WaitForWork(std::chrono::milliseconds pause);

    // Driver calls, each raising Failure with a user's message.
    PumpState ReadState(int dispenser);
    std::vector<NozzleTotals> ReadAllTotals(int dispenser);
    void ApplyPrices(Slot& slot);
    void TrackDelivery(Slot& slot, PumpState state);
    void Adopt(Slot& slot);
    bool Finalize(Slot& slot);
    Outcome DoAuthorize(int dispenser, const std::optional<Preset>& preset);
    Outcome DoStop(int dispenser);
    template <typename Call>
    void Drive(const char* what, Call call);

    Slot* SlotOf(int dispenser);
    // Changes the model under its lock and renders the pump's text anew;
    // tells pumpChanged when a shown field changed. Only the poller's
    // thread changes the model.
    void Update(int dispenser, const std::function<void(Pump&)>& change);
    [[nodiscard]] Pump Snapshot(int dispenser) const;
    [[nodiscard]] std::string LineMessage(const std::string& driverMessage) const;

    ChannelConfig channel_;
    PollingConfig polling_;
    TVM30& driver_;
    station::SerialDispatcher& dispatcher_;
    Store& store_;
    PollerHooks hooks_;

    std::vector<Slot> slots_;  // poller thread only
    bool lineOpen_ = false;
    std::string openFailure_;  // the last reason logged, so it is logged once

    mutable std::mutex modelMutex_;
    std::vector<Pump> pumps_;
    std::vector<std::string> pumpsJson_;  // pumps_[i] as the API shows it

    std::mutex queueMutex_;
    std::condition_variable queueReady_;
    std::deque<std::packaged_task<Outcome()>> queue_;
    bool stopping_ = false;

    std::atomic<std::uint64_t> polls_{0};
    std::thread thread_;
};

}  // namespace vm30::forecourt
