// The pumps of one channel, changed by its poller and copied by the API.
#include "forecourt/PumpModel.h"

namespace vm30::forecourt {

namespace {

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
    bool samePending = a.pendingPrices.size() == b.pendingPrices.size() &&
                       a.pendingPriceLevel == b.pendingPriceLevel;
    for (std::size_t i = 0; samePending && i < a.pendingPrices.size(); ++i) {
        samePending = a.pendingPrices[i].nozzle == b.pendingPrices[i].nozzle &&
                      a.pendingPrices[i].level == b.pendingPrices[i].level &&
                      a.pendingPrices[i].price == b.pendingPrices[i].price;
    }
    return a.online == b.online && a.state == b.state && presetOf(a) == presetOf(b) &&
           a.priceLevel == b.priceLevel && a.transactionId == b.transactionId &&
           a.saleId == b.saleId && a.lastError == b.lastError && a.unitPrice == b.unitPrice &&
           samePrices && samePending;
}

}  // namespace

PumpModel::PumpModel(const ChannelConfig& channel, const std::vector<StoredPrice>& prices,
                     const std::vector<StoredPriceLevel>& levels, PumpObserver& observer)
    : observer_(observer) {
    for (const int number : channel.dispensers) {
        Pump pump;
        pump.channel = channel.number;
        pump.dispenser = number;
        for (const auto& nozzle : channel.nozzles) {
            pump.nozzles.push_back({nozzle.number,
                                    nozzle.grade,
                                    {nozzle.prices[0], nozzle.prices[1]},
                                    nozzle.gradeId});
        }
        pumps_.push_back(std::move(pump));
    }
    // What the POS set last time wins over the configuration file.
    for (auto& pump : pumps_) {
        for (const auto& stored : prices) {
            for (auto& nozzle : pump.nozzles) {
                if (pump.channel == stored.channel && pump.dispenser == stored.dispenser &&
                    nozzle.nozzle == stored.nozzle) {
                    nozzle.prices[stored.level] = stored.price;
                }
            }
        }
        for (const auto& stored : levels) {
            if (pump.channel == stored.channel && pump.dispenser == stored.dispenser) {
                pump.priceLevel = stored.level;
            }
        }
        observer_.PumpUpdated(pump, false);
    }
}

bool PumpModel::Has(int dispenser) const {
    const std::lock_guard lock(mutex_);
    for (const auto& pump : pumps_) {
        if (pump.dispenser == dispenser) {
            return true;
        }
    }
    return false;
}

std::optional<Pump> PumpModel::PumpOf(int dispenser) const {
    const std::lock_guard lock(mutex_);
    for (const auto& pump : pumps_) {
        if (pump.dispenser == dispenser) {
            return pump;
        }
    }
    return std::nullopt;
}

Pump PumpModel::Snapshot(int dispenser) const { return PumpOf(dispenser).value_or(Pump{}); }

void PumpModel::Update(int dispenser, const std::function<void(Pump&)>& change) {
    std::optional<Pump> shown;
    bool changed = false;
    {
        const std::lock_guard lock(mutex_);
        for (Pump& pump : pumps_) {
            if (pump.dispenser == dispenser) {
                const Pump before = pump;
                change(pump);
                changed = !SameShown(before, pump);
                if (changed || before.volume != pump.volume || before.amount != pump.amount) {
                    shown = pump;
                }
            }
        }
    }
    // Told outside the lock so readers never wait for the observer.
    if (shown) {
        observer_.PumpUpdated(*shown, changed);
    }
}

}  // namespace vm30::forecourt
