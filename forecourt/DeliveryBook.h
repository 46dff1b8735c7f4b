// The deliveries under way on one channel and their records: each is
// journaled in the store before its start goes out (or when it is first
// seen, for one the service did not start), and becomes a transaction once
// it has ended. A journal entry left by an earlier run is picked up again,
// so a restart completes the record. Used by the channel's poller thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "forecourt/Metrics.h"
#include "forecourt/Pump.h"
#include "forecourt/Store.h"

namespace vm30::forecourt {

// A metered amount within this of a delivery's money preset is the preset
// itself: the tolerance the driver applies to the preset it holds, applied
// here from the journal so that a record never depends on which driver
// object (or which run) read it.
inline constexpr long double kPresetTolerance = 0.11L;

// The amount recorded for money metered under a preset.
double AmountUnderPreset(double metered, const std::optional<Preset>& preset);

// The unit price of each nozzle at the pump's price level.
std::vector<NozzlePrice> PricesInForce(const Pump& pump);

class DeliveryBook {
public:
    // Picks up the journal entries an earlier run left for these dispensers.
    // Each sale recorded is counted in `metrics` when given.
    DeliveryBook(int channel, const std::vector<int>& dispensers, Store& store,
                 const ChannelMetrics* metrics = nullptr);

    // The delivery under way at the dispenser, if any.
    [[nodiscard]] const JournalEntry* Open(int dispenser) const;

    // Journals a delivery about to be started, with the counters before it
    // and the unit prices in force.
    // `readoutBefore`: the dispenser's readout before the start (volume,
    // money), when it could be read.
    void Authorise(int dispenser, const std::optional<Preset>& preset,
                   std::vector<NozzleTotals> totalsBefore, std::vector<NozzlePrice> unitPrices,
                   std::optional<std::pair<double, double>> readoutBefore = std::nullopt,
                   const SaleTerms& terms = {});
    // Journals a delivery found under way that the service did not start.
    void Adopt(int dispenser, std::vector<NozzleTotals> totalsBefore,
               std::vector<NozzlePrice> unitPrices);
    // The start reached the dispenser, or it was seen delivering: from here
    // on the readout is this delivery's own.
    void MarkFlowSeen(int dispenser);
    // A poll saw the dispenser fuelling: so is its sale.
    void MarkFuelling(int dispenser);
    // Nothing was started: the entry goes.
    void Cancel(int dispenser);

    // The delivery has ended with this readout (the money as metered) and
    // these counters. The stored transaction, or nothing when nothing was
    // delivered (the entry is dropped). Throws when the store fails; the
    // entry then stays for the next try.
    std::optional<Transaction> Finalise(int dispenser, double volume, double money,
                                        std::vector<NozzleTotals> totalsAfter, const Pump& pump);

private:
    struct Entry {
        JournalEntry journal;
        bool recovered = false;  // from an earlier run
        bool fuelling = false;   // the sale is marked so
    };

    void Begin(JournalEntry entry);

    int channel_;
    Store& store_;
    const ChannelMetrics* metrics_;
    std::map<int, Entry> open_;
};

}  // namespace vm30::forecourt
