// The journal of deliveries under way on a channel and their records.
#include "forecourt/DeliveryBook.h"

#include <algorithm>
#include <chrono>

#include "forecourt/Text.h"

namespace vm30::forecourt {

namespace {

// The nozzle whose volume counter grew the most, if any grew.
std::optional<int> DeliveringNozzle(const std::vector<NozzleTotals>& before,
                                    const std::vector<NozzleTotals>& after) {
    std::optional<int> nozzle;
    double most = 0.0;
    for (const auto& a : after) {
        for (const auto& b : before) {
            if (a.nozzle == b.nozzle && a.first - b.first > most) {
                most = a.first - b.first;
                nozzle = a.nozzle;
            }
        }
    }
    return nozzle;
}

std::string Now() { return FormatTime(std::chrono::system_clock::now()); }

}  // namespace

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
                             std::vector<NozzleTotals> totalsBefore) {
    JournalEntry entry;
    entry.channel = channel_;
    entry.dispenser = dispenser;
    entry.startedAt = Now();
    entry.preset = preset;
    entry.totalsBefore = std::move(totalsBefore);
    Begin(std::move(entry));
}

void DeliveryBook::Adopt(int dispenser, std::vector<NozzleTotals> totalsBefore) {
    JournalEntry entry;
    entry.channel = channel_;
    entry.dispenser = dispenser;
    entry.startedAt = Now();
    entry.totalsBefore = std::move(totalsBefore);
    Begin(std::move(entry));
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
    const auto nozzle = DeliveringNozzle(entry.totalsBefore, totalsAfter);
    // A delivery seen under way delivered what its readout says; one never
    // seen (a restart right after its start) only if a counter grew, since
    // its readout may still be the previous delivery's.
    if (!nozzle && !(entry.flowSeen && volume > 0.0)) {
        Cancel(dispenser);
        return std::nullopt;
    }
    Transaction record;
    record.channel = channel_;
    record.dispenser = dispenser;
    record.startedAt = entry.startedAt;
    record.endedAt = Now();
    record.preset = entry.preset;
    record.volume = volume;
    record.amount = money;
    record.nozzle = nozzle;
    record.totalsBefore = entry.totalsBefore;
    record.totalsAfter = std::move(totalsAfter);
    record.recovered = found->second.recovered;
    for (const auto& n : pump.nozzles) {
        if (nozzle && n.nozzle == *nozzle) {
            record.unitPrice = n.prices[pump.priceLevel];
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
