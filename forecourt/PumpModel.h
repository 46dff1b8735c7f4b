// The pumps of one channel as the service knows them, and the observer told
// of every change: the poller's thread writes the model, the API's threads
// read copies of it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "forecourt/Config.h"
#include "forecourt/Pump.h"
#include "forecourt/Store.h"

namespace vm30::forecourt {

// Whoever shows the pumps: told on the thread that made the change, after
// the model's lock is released, in the order of the changes.
class PumpObserver {
public:
    PumpObserver() = default;
    PumpObserver(const PumpObserver&) = delete;
    PumpObserver& operator=(const PumpObserver&) = delete;
    PumpObserver(PumpObserver&&) = delete;
    PumpObserver& operator=(PumpObserver&&) = delete;
    virtual ~PumpObserver() = default;

    // The pump as it now is; `shownChanged` when more than its live volume
    // and money changed (state, online, preset, prices, ...).
    virtual void PumpUpdated(const Pump& pump, bool shownChanged) = 0;
    virtual void Progress(const Pump& pump) = 0;  // live volume and money
    virtual void Recorded(const Transaction& transaction) = 0;
};

class PumpModel {
public:
    // The pumps of the channel with the configured prices, overridden by
    // what the POS set last time. Tells the observer of each pump.
    PumpModel(const ChannelConfig& channel, const std::vector<StoredPrice>& prices,
              const std::vector<StoredPriceLevel>& levels, PumpObserver& observer);

    [[nodiscard]] bool Has(int dispenser) const;
    [[nodiscard]] std::optional<Pump> PumpOf(int dispenser) const;
    // A copy of the pump, or a blank one for a dispenser not on the channel.
    [[nodiscard]] Pump Snapshot(int dispenser) const;
    // Changes the pump under the lock, then tells the observer when anything
    // it shows changed. Only one thread changes the model.
    void Update(int dispenser, const std::function<void(Pump&)>& change);
    [[nodiscard]] PumpObserver& Observer() const { return observer_; }

private:
    mutable std::mutex mutex_;
    std::vector<Pump> pumps_;
    PumpObserver& observer_;
};

}  // namespace vm30::forecourt
