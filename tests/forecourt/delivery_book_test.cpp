// The delivery book over a real store: which ended deliveries become
// records and with what, which are dropped, and that an entry left by an
// earlier run is picked up and recorded as recovered.
#include <gtest/gtest.h>

#include "forecourt/DeliveryBook.h"
#include "tests/forecourt/ForecourtRig.h"

namespace vm30::forecourt::test {
namespace {

const std::vector<NozzleTotals> kBefore = {{1, 100.0, 5000.0}, {2, 200.0, 8000.0}};

Pump PricedPump() {
    Pump pump;
    pump.channel = 1;
    pump.dispenser = 1;
    pump.nozzles = {{1, "A-95", {50.0, 51.0}, 1}, {2, "A-92", {40.0, 41.0}, 2}};
    pump.priceLevel = 1;
    return pump;
}

class DeliveryBookTest : public ::testing::Test {
protected:
    TempDir dir_;
    Store store_{dir_ / "book.db"};
};

struct EndCase {
    const char* name;
    bool flowSeen;  // the start reached the dispenser
    double volume;
    double money;
    double grewOn1;  // litres the nozzle's volume counter grew by
    double grewOn2;
    double moneyGrewOn1;  // money the nozzle's money counter grew by
    bool recorded;
    std::optional<int> nozzle;
    std::optional<double> unitPrice;
};

TEST_F(DeliveryBookTest, AnEndedDeliveryIsRecordedOnlyWhenSomethingWasDelivered) {
    const EndCase cases[] = {
        {"counter grew, flow never seen", false, 10.0, 410.0, 0.0, 10.0, 0.0, true, 2, 41.0},
        {"flow seen, no counter grew, no price fits", true, 3.5, 150.0, 0.0, 0.0, 0.0, true,
         std::nullopt, std::nullopt},
        {"flow seen, no counter grew, one price fits", true, 3.5, 143.5, 0.0, 0.0, 0.0, true, 2,
         41.0},
        {"the readout is the previous delivery's", false, 7.0, 287.0, 0.0, 0.0, 0.0, false, {}, {}},
        {"flow seen, nothing delivered", true, 0.0, 0.0, 0.0, 0.0, 0.0, false, {}, {}},
        {"the nozzle that grew the most", true, 7.0, 287.0, 2.0, 5.0, 0.0, true, 2, 41.0},
        // Below the volume counter's step: the readout and the money counter.
        {"a few centilitres, start acknowledged", true, 0.01, 0.51, 0.0, 0.0, 0.5, true, 1, 51.0},
        {"only the money counter grew", false, 0.01, 0.51, 0.0, 0.0, 0.5, true, 1, 51.0},
        {"money without volume, start acknowledged", true, 0.0, 0.05, 0.0, 0.0, 0.0, true,
         std::nullopt, std::nullopt},
        // The readout before the start was 7.0 / 287.0 (the case above).
        {"a readout unlike the one before the start", false, 0.01, 0.51, 0.0, 0.0, 0.0, true, 1,
         51.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryBook book(1, {1, 2}, store_);
        book.Authorise(1, Preset{PresetKind::Volume, 20.0}, kBefore, PricesInForce(PricedPump()),
                       std::pair{7.0, 287.0});
        if (c.flowSeen) {
            book.MarkFlowSeen(1);
        }
        const std::vector<NozzleTotals> after = {{1, 100.0 + c.grewOn1, 5000.0 + c.moneyGrewOn1},
                                                 {2, 200.0 + c.grewOn2, 8000.0}};
        const auto record = book.Finalise(1, c.volume, c.money, after, PricedPump());
        EXPECT_EQ(book.Open(1), nullptr);
        EXPECT_TRUE(store_.Journal(1).empty());
        ASSERT_EQ(record.has_value(), c.recorded);
        if (record) {
            EXPECT_GT(record->id, 0);
            EXPECT_EQ(record->nozzle, c.nozzle);
            EXPECT_EQ(record->unitPrice, c.unitPrice);
            EXPECT_DOUBLE_EQ(record->volume, c.volume);
            EXPECT_EQ(record->totalsBefore.size(), 2U);
            ASSERT_TRUE(record->preset);
            EXPECT_DOUBLE_EQ(record->preset->value, 20.0);
            EXPECT_FALSE(record->recovered);
            EXPECT_EQ(store_.Get(record->id)->volume, record->volume);
        }
    }
}

TEST_F(DeliveryBookTest, AnEntryLeftByAnEarlierRunIsRecordedAsRecovered) {
    {
        DeliveryBook earlier(1, {1, 2}, store_);
        earlier.Authorise(2, Preset{PresetKind::Amount, 100.0}, kBefore, {});
        earlier.MarkFlowSeen(2);
    }
    // A dispenser no longer configured keeps its entry in the store, unused.
    EXPECT_EQ(DeliveryBook(1, {1}, store_).Open(2), nullptr);
    DeliveryBook book(1, {1, 2}, store_);
    const JournalEntry* entry = book.Open(2);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->flowSeen);
    ASSERT_TRUE(entry->preset);
    EXPECT_EQ(entry->preset->kind, PresetKind::Amount);
    const auto record = book.Finalise(2, 2.0, 82.0, kBefore, PricedPump());
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->recovered);
    EXPECT_EQ(record->dispenser, 2);
}

TEST_F(DeliveryBookTest, AnAdoptedDeliveryHasNoPresetAndACancelledOneLeavesNoEntry) {
    DeliveryBook book(1, {1, 2}, store_);
    book.Adopt(1, kBefore, {});
    ASSERT_NE(book.Open(1), nullptr);
    EXPECT_FALSE(book.Open(1)->preset);
    EXPECT_EQ(store_.Journal(1).size(), 1U);
    book.Authorise(2, std::nullopt, kBefore, {});
    book.Cancel(2);
    EXPECT_EQ(book.Open(2), nullptr);
    ASSERT_EQ(store_.Journal(1).size(), 1U);
    EXPECT_EQ(store_.Journal(1)[0].dispenser, 1);
}

struct PresetCase {
    const char* name;
    std::optional<Preset> preset;
    double metered;
    double amount;  // recorded
};

// The same metered money is recorded the same way whichever run reads it:
// the preset's tolerance comes from the journal, and the metered money is
// kept beside the amount.
TEST_F(DeliveryBookTest, TheAmountFollowsTheJournaledPresetAndKeepsTheMeteredMoney) {
    const PresetCase cases[] = {
        {"within the tolerance above", Preset{PresetKind::Amount, 27.40}, 27.41, 27.40},
        {"within the tolerance below", Preset{PresetKind::Amount, 15.00}, 14.90, 15.00},
        {"beyond the tolerance", Preset{PresetKind::Amount, 15.00}, 15.12, 15.12},
        {"no preset: what was metered", std::nullopt, 15.05, 15.05},
        {"a volume preset: what was metered", Preset{PresetKind::Volume, 15.0}, 15.05, 15.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            DeliveryBook earlier(1, {1}, store_);
            earlier.Authorise(1, c.preset, kBefore, PricesInForce(PricedPump()));
            earlier.MarkFlowSeen(1);
        }
        DeliveryBook book(1, {1}, store_);  // a restart in between
        const std::vector<NozzleTotals> after = {{1, 100.5, 5000.0 + c.metered}, kBefore[1]};
        const auto record = book.Finalise(1, 0.5, c.metered, after, PricedPump());
        ASSERT_TRUE(record);
        EXPECT_DOUBLE_EQ(record->amount, c.amount);
        EXPECT_EQ(store_.Get(record->id)->meteredAmount, c.metered);
        EXPECT_DOUBLE_EQ(AmountUnderPreset(c.metered, c.preset), c.amount);
    }
}

TEST_F(DeliveryBookTest, TheUnitPriceIsTheOneInForceWhenTheDeliveryStarted) {
    DeliveryBook book(1, {1}, store_);
    book.Authorise(1, std::nullopt, kBefore, PricesInForce(PricedPump()));
    book.MarkFlowSeen(1);
    Pump changed = PricedPump();
    changed.nozzles[0].prices[1] = 60.0;  // set while the delivery ran
    const std::vector<NozzleTotals> after = {{1, 103.0, 5153.0}, kBefore[1]};
    const auto record = book.Finalise(1, 3.0, 153.0, after, changed);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->unitPrice, 51.0);
    EXPECT_DOUBLE_EQ(*record->unitPrice * record->volume, record->amount);
}

}  // namespace
}  // namespace vm30::forecourt::test
