// The API's view of the pumps: each pump's JSON text, rendered once per
// change on the poller's thread that made it, so that a list request only
// copies texts; and the pump, progress and transaction events, published to
// the event streams as they happen.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "forecourt/Config.h"
#include "forecourt/EventHub.h"
#include "forecourt/PumpModel.h"

namespace vm30::forecourt {

class PumpViews final : public PumpObserver {
public:
    PumpViews(const Config& config, EventHub& hub);

    void PumpUpdated(const Pump& pump, bool shownChanged) override;
    void Progress(const Pump& pump) override;
    void Recorded(const Transaction& transaction) override;

    // Appends every pump as the API shows it, comma-separated JSON objects
    // in the configured order.
    void AppendPumpsJson(std::string& out) const;
    // Appends one pump's text; false when it has none (yet).
    bool AppendPumpJson(int channel, int dispenser, std::string& out) const;

private:
    // Each channel's texts under a lock of their own: a list request holds
    // up one poller at a time, and only for a copy.
    struct Channel {
        int number = 0;
        std::vector<int> dispensers;
        mutable std::mutex mutex;
        std::vector<std::string> texts;  // by the position in `dispensers`
    };

    EventHub& hub_;
    std::vector<std::unique_ptr<Channel>> channels_;

    std::mutex progressMutex_;
    std::map<std::pair<int, int>, std::chrono::steady_clock::time_point> lastProgress_;
};

}  // namespace vm30::forecourt
