// The store's outbox for the head office on a real SQLite file: a sale and
// its outbox row commit together, whether it was recorded or ended with
// nothing delivered, in the order sales end; a full outbox leaves later
// sales stored and queues them in that order as it drains, none dropped;
// the acknowledged sales stop short of one under way; sales asked for again
// are queued again, and so are closed shifts and price changes; the state
// survives reopening the file; and a closed shift or stored prices commit
// with their messages, or neither does.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "forecourt/EmergencyLatch.h"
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

// The message names the sale and its state as queued.
SaleMessage StateMessage() {
    return [](const Transaction& t) {
        return std::pair<std::string, std::string>("vm30/v1/s1/sales",
                                                   std::to_string(t.id) + ":" + t.state);
    };
}

// A sale authorised at a pump of channel 1; returns its id.
std::int64_t Authorise(Store& store, int dispenser) {
    JournalEntry entry;
    entry.channel = 1;
    entry.dispenser = dispenser;
    entry.startedAt = "2026-12-31T09:00:00.000Z";
    store.BeginDelivery(entry);
    return entry.saleId;
}

std::string Named(std::int64_t id, const char* state) { return std::to_string(id) + ":" + state; }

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

// What the link sends until the outbox is empty, each round acknowledged
// whole and the waiting sales let in after it.
std::vector<std::string> SendAll(Store& store) {
    std::vector<std::string> sent;
    while (!Queued(store).empty()) {
        for (const auto& id : Queued(store)) {
            sent.push_back(id);
        }
        Drain(store, 1000);
        store.OutboxBackfill();
    }
    return sent;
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

TEST(OutboxTest, EverySaleThatEndsIsQueuedInTheOrderSalesEndWithItsState) {
    const TempDir dir;
    Store store(dir / "s.db");
    EmergencyLatch latch;
    store.WatchLatch(&latch);
    store.EnableOutbox(StateMessage(), 100);
    const auto a = Authorise(store, 1);
    const auto b = Authorise(store, 2);
    const auto c = Authorise(store, 3);
    const auto d = Authorise(store, 4);
    EXPECT_TRUE(Queued(store).empty());  // under way: nothing to tell yet
    store.CompleteDelivery(Sale(2));     // b ends first
    store.DropDelivery(1, 1);            // a: nothing delivered
    latch.Set(true);
    store.DropDelivery(1, 3);  // c: ended by the emergency stop
    latch.Set(false);
    const auto e = Authorise(store, 4);  // d's entry left behind: d is ended first
    store.DropDelivery(1, 2);            // b has ended already: told once
    EXPECT_EQ(Queued(store),
              (std::vector<std::string>{Named(b, "payable"), Named(a, "cancelled"),
                                        Named(c, "stopped"), Named(d, "cancelled")}));
    EXPECT_EQ(store.Outbox().lastSaleId, d);
    store.CompleteDelivery(Sale(4));
    EXPECT_EQ(Queued(store).back(), Named(e, "payable"));
}

TEST(OutboxTest, TheAcknowledgedSalesStopShortOfOneUnderWayOrNotYetAcknowledged) {
    const TempDir dir;
    Store store(dir / "s.db");
    store.CompleteDelivery(Sale(1));  // before the link
    store.EnableOutbox(Message(), 100);
    const auto first = *store.Outbox().firstSaleId;
    const auto a = Authorise(store, 1);  // authorised first, ends last
    Authorise(store, 2);
    const auto c = Authorise(store, 3);
    ASSERT_EQ(a, first);
    store.CompleteDelivery(Sale(2));
    store.DropDelivery(1, 3);
    Drain(store, 10);  // b and c acknowledged, a under way
    EXPECT_EQ(store.Outbox().acknowledgedThrough, std::nullopt);
    EXPECT_EQ(store.Outbox().lastSaleId, c);
    store.CompleteDelivery(Sale(1));  // a queued, not yet acknowledged
    EXPECT_EQ(store.Outbox().acknowledgedThrough, std::nullopt);
    const auto d = Authorise(store, 2);
    Drain(store, 10);
    EXPECT_EQ(store.Outbox().acknowledgedThrough, c);  // d holds it back
    store.DropDelivery(1, 2);
    EXPECT_EQ(store.Outbox().acknowledgedThrough, c);  // d queued
    Drain(store, 10);
    EXPECT_EQ(store.Outbox().acknowledgedThrough, d);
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
    const auto sent = SendAll(store);
    EXPECT_EQ(sent, (std::vector<std::string>{"3", "r", "4", "5", "6", "7", "8", "9"}));
    EXPECT_EQ(store.Outbox().waiting, 0);
    store.CompleteDelivery(Sale(1));  // room again: queued with its record
    EXPECT_EQ(Queued(store), std::vector<std::string>{"10"});
}

TEST(OutboxTest, SalesEndedWhileTheOutboxIsFullWaitInTheOrderTheyEnded) {
    const TempDir dir;
    Store store(dir / "s.db");
    store.EnableOutbox(StateMessage(), 1);
    const auto a = Authorise(store, 1);
    const auto b = Authorise(store, 2);
    const auto c = Authorise(store, 3);
    store.CompleteDelivery(Sale(3));  // c: queued
    store.CompleteDelivery(Sale(2));  // b waits
    store.DropDelivery(1, 1);         // a waits behind b
    EXPECT_EQ(store.Outbox().waiting, 2);
    EXPECT_EQ(store.Outbox().acknowledgedThrough, std::nullopt);
    const auto sent = SendAll(store);
    EXPECT_EQ(sent, (std::vector<std::string>{Named(c, "payable"), Named(b, "payable"),
                                              Named(a, "cancelled")}));
    EXPECT_EQ(store.Outbox().waiting, 0);
    EXPECT_EQ(store.Outbox().acknowledgedThrough, c);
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
    Drain(store, 10);
    const auto cancelled = Authorise(store, 1);
    store.DropDelivery(1, 1);
    const auto open = Authorise(store, 2);  // under way: nothing to send
    Drain(store, 10);
    EXPECT_EQ(store.OutboxRequeue({open, cancelled}), 1U);
    EXPECT_EQ(Queued(store), std::vector<std::string>{std::to_string(cancelled)});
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

// Every message names what it tells, so that the order and the content
// show in one list.
OutboxMessages Told() {
    OutboxMessages m;
    m.sale = Message();
    m.priceChange = [](const PriceChange& c) {
        return std::pair<std::string, std::string>(
            "vm30/v1/s1/price-changes", "change " + std::to_string(c.id) + " " + c.source + " " +
                                            std::to_string(c.nozzle) + ":" + c.state);
    };
    m.shift = [](const ShiftRow& s) {
        return std::pair<std::string, std::string>(
            "vm30/v1/s1/shifts", "shift " + std::to_string(s.id) + " " + s.openedAt + ".." +
                                     s.closedAt.value_or("?") + " " + s.report.value_or("?"));
    };
    return m;
}

// Makes every later write of the kind fail inside the store's transaction,
// as a full disk would, through a connection of its own.
void Refuse(const std::string& path, const std::string& event) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql = "CREATE TRIGGER refuse BEFORE " + event +
                            " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

constexpr const char* kReport = R"({"id":1,"sales":3})";

TEST(OutboxTest, AClosedShiftIsQueuedWithItsReportAndTheNextShiftOpens) {
    const TempDir dir;
    Store store(dir / "s.db");
    store.EnableOutbox(Told(), 100);
    const auto id = store.OpenShift("2026-12-31T06:00:00Z", "{}");
    const auto next = store.CloseShift(id, "2026-12-31T14:00:00Z", kReport, R"({"1/1":[]})");
    EXPECT_EQ(Queued(store), std::vector<std::string>{"shift 1 2026-12-31T06:00:00Z.."
                                                      "2026-12-31T14:00:00Z " +
                                                      std::string(kReport)});
    EXPECT_EQ(store.Shift(id)->report, kReport);
    const auto open = store.CurrentShift();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->id, next);
    EXPECT_EQ(open->openedAt, "2026-12-31T14:00:00Z");
    EXPECT_EQ(open->totalsOpen, R"({"1/1":[]})");
    // A shift closed already is not closed, nor told, twice.
    EXPECT_THROW(store.CloseShift(id, "2026-12-31T15:00:00Z", "{}", "{}"), std::runtime_error);
    EXPECT_EQ(Queued(store).size(), 1U);
    EXPECT_EQ(store.CurrentShift()->id, next);
}

TEST(OutboxTest, WithoutTheOutboxAShiftAndPricesAreStoredAndNothingQueued) {
    const TempDir dir;
    Store store(dir / "s.db");
    const auto id = store.OpenShift("2026-12-31T06:00:00Z", "{}");
    store.CloseShift(id, "2026-12-31T14:00:00Z", kReport, "{}");
    store.LogPriceChanges({{0, "2026-12-31T14:00:00Z", "PUT", 1, 1, 1, 1, 0, 53.4, "applied", ""}});
    EXPECT_EQ(store.Shift(id)->report, kReport);
    EXPECT_EQ(store.PriceChanges(std::nullopt, 10).size(), 1U);
    EXPECT_TRUE(Queued(store).empty());
}

// Whichever of its writes fails, the close leaves the shift open, without a
// report, and nothing in the outbox.
TEST(OutboxTest, AShiftCloseThatFailsLeavesNeitherTheReportNorItsMessage) {
    for (const char* event : {"INSERT ON fleet_outbox", "UPDATE ON shifts", "INSERT ON shifts"}) {
        SCOPED_TRACE(event);
        const TempDir dir;
        Store store(dir / "s.db");
        store.EnableOutbox(Told(), 100);
        const auto id = store.OpenShift("2026-12-31T06:00:00Z", "{}");
        Refuse(dir / "s.db", event);
        EXPECT_THROW(store.CloseShift(id, "2026-12-31T14:00:00Z", kReport, "{}"),
                     std::runtime_error);
        EXPECT_EQ(store.Shift(id)->closedAt, std::nullopt);
        EXPECT_EQ(store.Shift(id)->report, std::nullopt);
        EXPECT_EQ(store.CurrentShift()->id, id);
        EXPECT_TRUE(Queued(store).empty());
        EXPECT_EQ(store.Shifts(10).size(), 1U);
    }
}

PriceWrite CommandWrite() {
    PriceWrite write;
    write.gradePrices = {{1, 0, 53.4}};
    write.changes = {{0, "2026-12-31T14:00:00Z", "fleet c1", 1, 1, 1, 1, 0, 53.4, "applied", ""},
                     {0, "2026-12-31T14:00:00Z", "fleet c1", 1, 1, 2, 1, 0, 53.4, "pending", ""}};
    write.message = [](const std::vector<PriceChange>& changes) {
        std::string ids;
        for (const auto& c : changes) {
            ids += " " + std::to_string(c.id);
        }
        return std::pair<std::string, std::string>("vm30/v1/s1/results", "result" + ids);
    };
    write.doneCommand = "c1";
    return write;
}

TEST(OutboxTest, PricesTheirLogAndTheirMessagesAreStoredTogether) {
    const TempDir dir;
    Store store(dir / "s.db");
    store.EnableOutbox(Told(), 100);
    store.SaveScheduledCommand({"c1", "{}", "2027-01-01T00:00:00Z"});
    store.SaveScheduledCommand({"c2", "{}", "2027-01-01T00:00:00Z"});
    const auto logged = store.StorePrices(CommandWrite());
    ASSERT_EQ(logged.size(), 2U);
    EXPECT_EQ(Queued(store),
              (std::vector<std::string>{"change 1 fleet c1 1:applied",
                                        "change 2 fleet c1 1:pending", "result 1 2"}));
    EXPECT_EQ(logged[1].id, 2);
    ASSERT_EQ(store.GradePrices().size(), 1U);
    EXPECT_DOUBLE_EQ(store.GradePrices()[0].price, 53.4);
    EXPECT_EQ(store.PriceChanges(1, 10).size(), 2U);
    ASSERT_EQ(store.ScheduledCommands().size(), 1U);  // the command carried out is gone
    EXPECT_EQ(store.ScheduledCommands()[0].id, "c2");
    // A single nozzle's change (a pump's own prices) is told too.
    store.LogPriceChanges({{0, "2026-12-31T14:01:00Z", "PUT", 1, 2, 1, 1, 1, 54.0, "failed", "x"}});
    EXPECT_EQ(Queued(store).back(), "change 3 PUT 1:failed");
}

// Shifts and price changes are told from the first after enabling (the
// shift open then, the next change), acknowledged once out of the outbox,
// and queued again as first built when asked for; others are skipped.
TEST(OutboxTest, ShiftsAndPriceChangesAskedForAgainAreQueuedAsFirstBuilt) {
    const TempDir dir;
    const auto change = [](const char* source) {
        return PriceChange{0, "2026-12-31T14:00:00Z", source, 1, 1, 1, 1, 0, 53.4, "applied", ""};
    };
    {
        Store store(dir / "s.db");
        const auto before = store.OpenShift("2026-12-31T06:00:00Z", "{}");
        store.CloseShift(before, "2026-12-31T14:00:00Z", kReport, "{}");  // shift 2 opens
        store.LogPriceChanges({change("before")});                        // change 1
        store.EnableOutbox(Told(), 100);
        const auto status = store.Outbox();
        EXPECT_EQ(status.shifts.first, 2);
        EXPECT_EQ(status.shifts.acknowledgedThrough, std::nullopt);
        EXPECT_EQ(status.changes.first, 2);
        EXPECT_EQ(status.changes.acknowledgedThrough, std::nullopt);
    }
    Store store(dir / "s.db");  // the first ids are kept across a restart
    store.EnableOutbox(Told(), 100);
    store.CloseShift(2, "2026-12-31T22:00:00Z", kReport, "{}");  // shift 3 opens
    store.LogPriceChanges({change("PUT a"), change("PUT b")});   // changes 2 and 3
    const auto first = Queued(store);
    ASSERT_EQ(first.size(), 3U);
    EXPECT_EQ(store.Outbox().shifts.acknowledgedThrough, std::nullopt);  // still in the outbox
    EXPECT_EQ(store.Outbox().changes.acknowledgedThrough, std::nullopt);
    Drain(store, 2);  // the shift and change 2
    EXPECT_EQ(store.Outbox().shifts.acknowledgedThrough, 2);
    EXPECT_EQ(store.Outbox().changes.acknowledgedThrough, 2);
    Drain(store, 1);
    EXPECT_EQ(store.Outbox().changes.acknowledgedThrough, 3);
    // Before the link, open or unknown: nothing to send.
    EXPECT_EQ(store.OutboxRequeue(OutboxIds{{}, {1, 3, 2, 99}, {1, 3, 2, 99}}), 3U);
    EXPECT_EQ(Queued(store), (std::vector<std::string>{first[0], first[2], first[1]}));
    Drain(store, 2);  // the shift and change 3
    EXPECT_EQ(store.Outbox().shifts.acknowledgedThrough, 2);
    // Change 2, asked for again, holds back change 3 acknowledged before it.
    EXPECT_EQ(store.Outbox().changes.acknowledgedThrough, std::nullopt);
    Drain(store, 1);
    EXPECT_EQ(store.Outbox().changes.acknowledgedThrough, 3);
}

// Whichever of its writes fails, none of the prices, their log, their
// messages or the held command's removal is kept.
TEST(OutboxTest, APriceWriteThatFailsLeavesNoneOfIt) {
    for (const char* event : {"INSERT ON fleet_outbox", "INSERT ON price_changes",
                              "INSERT ON grade_prices", "DELETE ON fleet_commands"}) {
        SCOPED_TRACE(event);
        const TempDir dir;
        Store store(dir / "s.db");
        store.EnableOutbox(Told(), 100);
        store.SaveScheduledCommand({"c1", "{}", "2027-01-01T00:00:00Z"});
        Refuse(dir / "s.db", event);
        EXPECT_THROW(store.StorePrices(CommandWrite()), std::runtime_error);
        EXPECT_TRUE(store.GradePrices().empty());
        EXPECT_TRUE(store.PriceChanges(std::nullopt, 10).empty());
        EXPECT_TRUE(Queued(store).empty());
        EXPECT_EQ(store.ScheduledCommands().size(), 1U);
    }
}

}  // namespace
}  // namespace vm30::forecourt::test
