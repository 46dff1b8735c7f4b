// The store's outbox for the head office on a real SQLite file: a sale and
// its outbox row commit together; a full outbox leaves later sales stored
// and queues them in order as it drains, none dropped; sales asked for again
// are queued again; and the state survives reopening the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forecourt/Store.h"
#include "tests/forecourt/ForecourtRig.h"

namespace vm30::forecourt::test {
namespace {

Transaction Sale(int dispenser) {
    Transaction t;
    t.channel = 1;
    t.dispenser = dispenser;
    t.startedAt = "2026-12-31T09:00:00Z";
    t.endedAt = "2026-12-31T09:01:00Z";
    t.volume = 2.0;
    t.amount = 104.6;
    return t;
}

SaleMessage Message() {
    return [](const Transaction& t) {
        return std::pair<std::string, std::string>("vm30/v1/s1/sales", std::to_string(t.id));
    };
}

// The sale ids in the outbox, in the order they are sent.
std::vector<std::string> Queued(Store& store) {
    std::vector<std::string> ids;
    for (const auto& m : store.OutboxAfter(0, 1000)) {
        ids.push_back(m.payload);
    }
    return ids;
}

void Drain(Store& store, std::size_t count) {
    std::vector<std::int64_t> seqs;
    for (const auto& m : store.OutboxAfter(0, static_cast<int>(count))) {
        seqs.push_back(m.seq);
    }
    store.OutboxRemove(seqs);
}

TEST(OutboxTest, EachSaleIsQueuedWithItsRecordFromTheFirstAfterEnabling) {
    const TempDir dir;
    Store store(dir / "s.db");
    store.CompleteDelivery(Sale(1));  // before the link: not for the head office
    store.EnableOutbox(Message(), 100);
    const auto sale = store.CompleteDelivery(Sale(2));
    EXPECT_EQ(Queued(store), std::vector<std::string>{std::to_string(sale.id)});
    const auto status = store.Outbox();
    EXPECT_EQ(status.firstSaleId, sale.id);
    EXPECT_EQ(status.lastSaleId, sale.id);
    EXPECT_EQ(status.queued, 1);
    EXPECT_EQ(status.waiting, 0);
}

TEST(OutboxTest, AFullOutboxKeepsLaterSalesAndQueuesThemInOrderAsItDrains) {
    const TempDir dir;
    Store store(dir / "s.db");
    store.EnableOutbox(Message(), 3);
    for (int i = 0; i < 8; ++i) {
        store.CompleteDelivery(Sale(1));
    }
    EXPECT_EQ(Queued(store), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(store.Outbox().waiting, 5);
    store.OutboxQueue("vm30/v1/s1/results", "r");  // a result is never held back
    EXPECT_EQ(store.OutboxBackfill(), 0U);         // no room yet
    Drain(store, 2);                               // 1 and 2 acknowledged
    EXPECT_EQ(store.OutboxBackfill(), 2U);
    store.CompleteDelivery(Sale(1));  // 9 waits behind 6..8
    EXPECT_EQ(Queued(store), (std::vector<std::string>{"3", "r", "4", "5"}));
    std::vector<std::string> sent;
    while (!Queued(store).empty()) {
        for (const auto& id : Queued(store)) {
            sent.push_back(id);
        }
        Drain(store, 1000);
        store.OutboxBackfill();
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"3", "r", "4", "5", "6", "7", "8", "9"}));
    EXPECT_EQ(store.Outbox().waiting, 0);
    store.CompleteDelivery(Sale(1));  // room again: queued with its record
    EXPECT_EQ(Queued(store), std::vector<std::string>{"10"});
}

TEST(OutboxTest, SalesAskedForAgainAreQueuedAgainAndOthersSkipped) {
    const TempDir dir;
    Store store(dir / "s.db");
    store.CompleteDelivery(Sale(1));  // id 1: before the link
    store.EnableOutbox(Message(), 100);
    store.CompleteDelivery(Sale(1));
    store.CompleteDelivery(Sale(2));
    Drain(store, 10);
    EXPECT_EQ(store.OutboxRequeue({1, 3, 2, 99}), 2U);
    EXPECT_EQ(Queued(store), (std::vector<std::string>{"3", "2"}));
}

TEST(OutboxTest, TheOutboxAndTheWaitingSalesOutliveTheProcess) {
    const TempDir dir;
    {
        Store store(dir / "s.db");
        store.EnableOutbox(Message(), 2);
        for (int i = 0; i < 4; ++i) {
            store.CompleteDelivery(Sale(1));
        }
        store.SaveScheduledCommand({"c1", "{}", "2027-01-01T00:00:00Z"});
    }
    Store store(dir / "s.db");
    store.EnableOutbox(Message(), 2);
    EXPECT_EQ(store.Outbox().firstSaleId, 1);
    EXPECT_EQ(Queued(store), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(store.Outbox().waiting, 2);
    Drain(store, 2);
    store.OutboxBackfill();
    EXPECT_EQ(Queued(store), (std::vector<std::string>{"3", "4"}));
    ASSERT_EQ(store.ScheduledCommands().size(), 1U);
    EXPECT_EQ(store.ScheduledCommands()[0].effectiveAt, "2027-01-01T00:00:00Z");
}

}  // namespace
}  // namespace vm30::forecourt::test
