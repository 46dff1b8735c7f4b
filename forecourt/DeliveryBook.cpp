// The journal of deliveries under way on a channel and their records.
#include "forecourt/DeliveryBook.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "forecourt/Text.h"

namespace vm30::forecourt {

namespace {

// The nozzle whose volume counter grew the most; failing that, the one
// whose money counter did (a delivery below the volume counter's step).
std::optional<int> CounterNozzle(const std::vector<NozzleTotals>& before,
                                 const std::vector<NozzleTotals>& after) {
    for (const auto counter : {&NozzleTotals::first, &NozzleTotals::second}) {
        std::optional<int> nozzle;
        double most = 0.0;
        for (const auto& a : after) {
            for (const auto& b : before) {
                if (a.nozzle == b.nozzle && a.*counter - b.*counter > most) {
                    most = a.*counter - b.*counter;
                    nozzle = a.nozzle;
                }
            }
        }
        if (nozzle) {
            return nozzle;
        }
    }
    return std::nullopt;
}

// When no counter shows the nozzle: the one nozzle whose unit price gives
// the metered money from the volume, to a cent.
std::optional<int> PriceNozzle(const std::vector<NozzlePrice>& prices, double volume,
                               double money) {
    std::optional<int> nozzle;
    for (const auto& p : prices) {
        if (volume > 0.0 && std::fabs(p.price * volume - money) < 0.005 + 1e-9) {
            if (nozzle) {
                return std::nullopt;  // two nozzles fit: no guess
            }
            nozzle = p.nozzle;
        }
    }
    return nozzle;
}

std::string Now() { return FormatTime(std::chrono::system_clock::now()); }

}  // namespace

double AmountUnderPreset(double metered, const std::optional<Preset>& preset) {
    if (preset && preset->kind == PresetKind::Amount &&
        std::fabs(static_cast<long double>(preset->value) - static_cast<long double>(metered)) <
            kPresetTolerance) {
        return preset->value;
    }
    return metered;
}

std::vector<NozzlePrice> PricesInForce(const Pump& pump) {
    std::vector<NozzlePrice> prices;
    for (const auto& n : pump.nozzles) {
        prices.push_back({n.nozzle, n.prices[pump.priceLevel == 1 ? 1 : 0]});
    }
    return prices;
}

DeliveryBook::DeliveryBook(int channel, const std::vector<int>& dispensers, Store& store,
                           const ChannelMetrics* metrics)
    : channel_(channel), store_(store), metrics_(metrics) {
    for (auto& entry : store_.Journal(channel_)) {
        if (std::find(dispensers.begin(), dispensers.end(), entry.dispenser) != dispensers.end()) {
            const int dispenser = entry.dispenser;
            open_[dispenser] = {std::move(entry), true};
        }
    }
}

const JournalEntry* DeliveryBook::Open(int dispenser) const {
    const auto found = open_.find(dispenser);
    return found != open_.end() ? &found->second.journal : nullptr;
}

void DeliveryBook::Begin(JournalEntry entry) {
    store_.BeginDelivery(entry);
    const int dispenser = entry.dispenser;
    open_[dispenser] = {std::move(entry), false};
}

void DeliveryBook::Authorise(int dispenser, const std::optional<Preset>& preset,
                             std::vector<NozzleTotals> totalsBefore,
                             std::vector<NozzlePrice> unitPrices,
                             std::optional<std::pair<double, double>> readoutBefore,
                             const SaleTerms& terms) {
    JournalEntry entry;
    entry.channel = channel_;
    entry.dispenser = dispenser;
    entry.startedAt = Now();
    entry.preset = preset;
    entry.totalsBefore = std::move(totalsBefore);
    entry.unitPrices = std::move(unitPrices);
    entry.readoutBefore = readoutBefore;
    entry.prepaid = terms.prepaid;
    entry.clientKey = terms.clientKey;
    Begin(std::move(entry));
}

void DeliveryBook::Adopt(int dispenser, std::vector<NozzleTotals> totalsBefore,
                         std::vector<NozzlePrice> unitPrices) {
    JournalEntry entry;
    entry.channel = channel_;
    entry.dispenser = dispenser;
    entry.startedAt = Now();
    entry.totalsBefore = std::move(totalsBefore);
    entry.unitPrices = std::move(unitPrices);
    entry.startedAtDispenser = true;
    Begin(std::move(entry));
}

void DeliveryBook::MarkFuelling(int dispenser) {
    const auto found = open_.find(dispenser);
    if (found != open_.end() && !found->second.fuelling) {
        store_.MarkFuelling(channel_, dispenser);
        found->second.fuelling = true;
    }
}

void DeliveryBook::MarkFlowSeen(int dispenser) {
    const auto found = open_.find(dispenser);
    if (found != open_.end() && !found->second.journal.flowSeen) {
        store_.MarkFlowSeen(channel_, dispenser);
        found->second.journal.flowSeen = true;
    }
}

void DeliveryBook::Cancel(int dispenser) {
    store_.DropDelivery(channel_, dispenser);
    open_.erase(dispenser);
}

std::optional<Transaction> DeliveryBook::Finalise(int dispenser, double volume, double money,
                                                  std::vector<NozzleTotals> totalsAfter,
                                                  const Pump& pump) {
    const auto found = open_.find(dispenser);
    if (found == open_.end()) {
        return std::nullopt;
    }
    const JournalEntry& entry = found->second.journal;
    const auto counted = CounterNozzle(entry.totalsBefore, totalsAfter);
    // The readout of a delivery whose start reached the dispenser is its
    // own: it delivered what that shows, however small. So is one that
    // differs from the readout before the start (a dispenser starts each
    // delivery from zero). Otherwise (a restart right after the start)
    // only a counter that grew tells.
    const bool readoutShows = volume > 0.0 || money > 0.0;
    const bool ownReadout =
        entry.flowSeen || (entry.readoutBefore && (entry.readoutBefore->first != volume ||
                                                   entry.readoutBefore->second != money));
    if (!counted && !(ownReadout && readoutShows)) {
        Cancel(dispenser);
        return std::nullopt;
    }
    const std::vector<NozzlePrice> prices =
        entry.unitPrices.empty() ? PricesInForce(pump) : entry.unitPrices;
    const auto nozzle = counted ? counted : PriceNozzle(prices, volume, money);
    Transaction record;
    record.channel = channel_;
    record.dispenser = dispenser;
    record.startedAt = entry.startedAt;
    record.endedAt = Now();
    record.preset = entry.preset;
    record.volume = volume;
    record.amount = AmountUnderPreset(money, entry.preset);
    record.meteredAmount = money;
    record.nozzle = nozzle;
    record.totalsBefore = entry.totalsBefore;
    record.totalsAfter = std::move(totalsAfter);
    record.recovered = found->second.recovered;
    for (const auto& p : prices) {
        if (nozzle && p.nozzle == *nozzle) {
            record.unitPrice = p.price;
        }
    }
    for (const auto& n : pump.nozzles) {
        if (nozzle && n.nozzle == *nozzle) {
            record.gradeId = n.gradeId;
            record.gradeName = n.grade;
        }
    }
    record = store_.CompleteDelivery(std::move(record));
    open_.erase(found);
    if (metrics_ != nullptr) {
        metrics_->Sold(record.nozzle, record.volume, record.amount);
    }
    return record;
}

}  // namespace vm30::forecourt
