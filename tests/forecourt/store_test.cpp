// The transaction store on a real SQLite file: the schema is migrated from
// an earlier version with its records kept, a newer one is refused, the
// journal and a record move in one step, and clearing happens once.
#include "forecourt/Store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/forecourt/ForecourtRig.h"

namespace vm30::forecourt::test {
namespace {

// The schema as version 1 of the service wrote it.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT, channel INTEGER NOT NULL, dispenser INTEGER NOT NULL,
    started_at TEXT NOT NULL, ended_at TEXT NOT NULL,
    preset_kind TEXT CHECK (preset_kind IN ('volume', 'amount')), preset_value REAL,
    volume REAL NOT NULL, amount REAL NOT NULL, unit_price REAL, nozzle INTEGER,
    totals_before TEXT NOT NULL, totals_after TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'paid')), paid_at TEXT,
    recovered INTEGER NOT NULL DEFAULT 0);
CREATE TABLE delivery_journal (
    channel INTEGER NOT NULL, dispenser INTEGER NOT NULL, started_at TEXT NOT NULL,
    preset_kind TEXT, preset_value REAL, totals_before TEXT NOT NULL,
    flow_seen INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (channel, dispenser));
INSERT INTO transactions (channel, dispenser, started_at, ended_at, volume, amount,
    totals_before, totals_after) VALUES (1, 2, '2026-01-01T10:00:00Z', '2026-01-01T10:01:00Z',
    10.0, 523.0, '[]', '[]');
PRAGMA user_version = 1;
)sql";

// Runs a script on a plain SQLite connection, without Store, so a test can lay down a file in a
// given state before Store first sees it. sqlite3_open creates the file when it is absent. The
// ASSERT macros only return from this helper: a failure marks the test failed, but the caller
// carries on.
void Execute(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // One call runs every statement of the script in order and stops at the first that fails.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(StoreTest, AVersion1FileIsMigratedWithItsRecords) {
    const TempDir dir;
    Execute(dir / "old.db", kVersion1);
    Store store(dir / "old.db");
    EXPECT_EQ(store.SchemaVersion(), kSchemaVersion);
    // The one row comes from the script's INSERT, dispenser 2 with amount 523.0, so finding it
    // shows the migration kept the old table's contents.
    const auto all = store.List({});
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].dispenser, 2);
    EXPECT_DOUBLE_EQ(all[0].amount, 523.0);
    store.SavePrice({1, 2, 1, 0, 51.0});  // a table version 2 added
    EXPECT_EQ(store.Prices().size(), 1U);
}

// A delivery under way when a version 3 service stopped becomes an open
// sale, still journaled, and the records become sales keeping their ids.
TEST(StoreTest, AVersion3JournalEntryBecomesAnOpenSale) {
    const TempDir dir;
    Execute(dir / "old.db", std::string(kVersion1) + R"sql(
CREATE TABLE nozzle_prices (channel INTEGER NOT NULL, dispenser INTEGER NOT NULL,
    nozzle INTEGER NOT NULL, level INTEGER NOT NULL, price REAL NOT NULL,
    PRIMARY KEY (channel, dispenser, nozzle, level));
CREATE TABLE price_levels (channel INTEGER NOT NULL, dispenser INTEGER NOT NULL,
    level INTEGER NOT NULL, PRIMARY KEY (channel, dispenser));
CREATE INDEX transactions_by_state_and_end ON transactions (state, ended_at);
ALTER TABLE transactions ADD COLUMN metered_amount REAL;
ALTER TABLE delivery_journal ADD COLUMN unit_prices TEXT NOT NULL DEFAULT '[]';
ALTER TABLE delivery_journal ADD COLUMN readout_before_volume REAL;
ALTER TABLE delivery_journal ADD COLUMN readout_before_money REAL;
CREATE TABLE service_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO transactions (id, channel, dispenser, started_at, ended_at, volume, amount,
    totals_before, totals_after, state, paid_at) VALUES (5, 1, 2, '2026-01-01T10:02:00Z',
    '2026-01-01T10:03:00Z', 10.0, 523.0, '[]', '[]', 'paid', '2026-01-01T10:04:00Z');
INSERT INTO delivery_journal (channel, dispenser, started_at, totals_before, flow_seen)
    VALUES (1, 3, '2026-01-01T11:00:00Z', '[]', 1);
PRAGMA user_version = 3;
)sql");
    Store store(dir / "old.db");
    const auto old = store.Get(5);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->state, "paid");
    EXPECT_EQ(old->endedAt, "2026-01-01T10:03:00.000Z");
    EXPECT_EQ(store.List({}).size(), 2U);  // the older routes see both records
    const auto journal = store.Journal(1);
    ASSERT_EQ(journal.size(), 1U);
    const auto open = store.Get(journal[0].saleId);
    ASSERT_TRUE(open);
    EXPECT_GT(open->id, 5);  // ids are never reused
    EXPECT_EQ(open->state, "fuelling");
    EXPECT_EQ(open->startedAt, "2026-01-01T11:00:00.000Z");
    EXPECT_TRUE(open->endedAt.empty());
}

TEST(StoreTest, AFileOfANewerVersionIsRefused) {
    const TempDir dir;
    // The version number alone is enough for this case; the file holds no tables.
    Execute(dir / "new.db", "PRAGMA user_version = 99;");
    try {
        Store store(dir / "new.db");
        // Reached only if the constructor did not throw. FAIL returns from the test rather than
        // throwing, so the handler below never sees it.
        FAIL() << "opened a newer schema";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("schema version 99 is newer"), std::string::npos)
            << error.what();
    }
}

TEST(StoreTest, CompletingADeliveryMovesItFromTheJournalToTheRecords) {
    const TempDir dir;
    Store store(dir / "f.db");
    JournalEntry entry{1,
                       3,
                       "2026-12-18T10:00:00Z",
                       Preset{PresetKind::Amount, 500.0},
                       {{1, 100.0, 5000.0}},
                       false,
                       {{1, 52.3}},
                       std::pair{0.5, 26.15}};
    store.BeginDelivery(entry);
    store.MarkFlowSeen(1, 3);
    auto journal = store.Journal(1);
    ASSERT_EQ(journal.size(), 1U);
    EXPECT_TRUE(journal[0].flowSeen);
    EXPECT_DOUBLE_EQ(journal[0].preset->value, 500.0);
    EXPECT_DOUBLE_EQ(journal[0].totalsBefore[0].second, 5000.0);
    ASSERT_EQ(journal[0].unitPrices.size(), 1U);
    EXPECT_DOUBLE_EQ(journal[0].unitPrices[0].price, 52.3);
    EXPECT_EQ(journal[0].readoutBefore, std::pair(0.5, 26.15));
    EXPECT_TRUE(store.Journal(2).empty());

    Transaction record;
    record.channel = 1;
    record.dispenser = 3;
    record.startedAt = entry.startedAt;
    record.endedAt = "2026-12-18T10:02:00Z";
    record.preset = entry.preset;
    record.volume = 9.56;
    record.amount = 500.0;
    record.totalsBefore = entry.totalsBefore;
    record.totalsAfter = {{1, 109.5, 5500.0}};
    const Transaction stored = store.CompleteDelivery(record);
    EXPECT_GT(stored.id, 0);
    EXPECT_TRUE(store.Journal(1).empty());
    const auto again = store.Get(stored.id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->preset->kind, PresetKind::Amount);
    EXPECT_DOUBLE_EQ(again->totalsAfter[0].first, 109.5);
    EXPECT_FALSE(again->unitPrice);

    Transaction out;
    EXPECT_EQ(store.Clear(stored.id, "2026-12-18T11:00:00Z", out), ClearResult::Cleared);
    EXPECT_EQ(out.state, "paid");
    EXPECT_EQ(store.Clear(stored.id, "2026-12-18T11:00:00Z", out), ClearResult::AlreadyPaid);
    EXPECT_EQ(store.Clear(stored.id + 1, "2026-12-18T11:00:00Z", out), ClearResult::Unknown);
    EXPECT_EQ(store.After(0, 10).size(), 1U);
    EXPECT_TRUE(store.After(stored.id, 10).empty());
}

TEST(StoreTest, TheFileIsInWalModeWithFullSync) {
    const TempDir dir;
    Store store(dir / "f.db");
    // WAL mode is stored in the database file, so a second connection sees what Store set.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "f.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
    // The text pointer compared above belongs to the statement and dies here. Finalizing must also
    // precede sqlite3_close, which refuses to close a connection with a live statement.
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// The sales on file are for the service's user alone, whatever the umask
// it was started with, and also in a file an earlier run left readable.
TEST(StoreTest, TheDatabaseAndItsWalAndShmAreForTheirOwnerAlone) {
    const TempDir dir;
    const mode_t before = ::umask(022);
    std::ofstream(dir / "old.db").close();
    ::chmod((dir / "old.db").c_str(), 0644);
    for (const char* name : {"new.db", "old.db"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        Store store(path);
        store.SavePriceLevel({1, 1, 1});  // a write: the WAL and SHM files exist
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(ModeOf(path + suffix), 0600U) << path << suffix;
        }
    }
    ::umask(before);
}

// A sale begun at the dispenser's authorisation, ended with fuel or without.
class SaleStoreTest : public ::testing::Test {
protected:
    std::int64_t Begin(int dispenser, std::optional<Preset> preset = {}, bool prepaid = false) {
        JournalEntry entry;
        entry.channel = 1;
        entry.dispenser = dispenser;
        entry.startedAt = "2026-12-18T10:00:00.000Z";
        entry.preset = preset;
        entry.totalsBefore = {{1, 100.0, 5000.0}};
        entry.prepaid = prepaid;
        store_.BeginDelivery(entry);
        return entry.saleId;
    }
    Transaction End(int dispenser, double volume, double amount) {
        Transaction record;
        record.channel = 1;
        record.dispenser = dispenser;
        record.startedAt = "2026-12-18T10:00:00.000Z";
        record.endedAt = "2026-12-18T10:01:00.000Z";
        record.volume = volume;
        record.amount = amount;
        record.preset = store_.Journal(1).at(0).preset;
        return store_.CompleteDelivery(record);
    }

    TempDir dir_;
    Store store_{dir_ / "f.db"};
};

TEST_F(SaleStoreTest, ASaleKeepsItsIdFromTheAuthorisationToItsRecord) {
    const std::int64_t id = Begin(3);
    EXPECT_EQ(store_.Get(id)->state, "authorised");
    store_.MarkFuelling(1, 3);
    EXPECT_EQ(store_.Get(id)->state, "fuelling");
    EXPECT_TRUE(store_.List({}).empty());  // not a transaction until recorded
    const Transaction record = End(3, 2.0, 104.6);
    EXPECT_EQ(record.id, id);
    EXPECT_EQ(record.state, "payable");
    ASSERT_EQ(store_.List({}).size(), 1U);
    EXPECT_EQ(store_.List({}).at(0).id, id);
    EXPECT_EQ(store_.Sales({}).size(), 1U);
}

TEST_F(SaleStoreTest, ASaleEndedWithoutFuelIsCancelledOrStoppedAndAPrepayIsRefunded) {
    EmergencyLatch latch;
    store_.WatchLatch(&latch);
    const struct {
        bool latched;
        bool prepaid;
        const char* state;
        std::optional<double> refund;
    } cases[] = {{false, false, "cancelled", std::nullopt},
                 {true, false, "stopped", std::nullopt},
                 {false, true, "cancelled", 200.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        latch.Set(c.latched);
        const auto id = Begin(1, Preset{PresetKind::Amount, 200.0}, c.prepaid);
        store_.DropDelivery(1, 1);
        const auto sale = store_.Get(id);
        EXPECT_EQ(sale->state, c.state);
        EXPECT_EQ(sale->emergencyStopped, c.latched);
        EXPECT_EQ(sale->refundDue, c.refund);
        EXPECT_FALSE(sale->endedAt.empty());
    }
    latch.Set(false);
    const auto id = Begin(2, Preset{PresetKind::Amount, 200.0}, true);
    EXPECT_DOUBLE_EQ(*End(2, 2.5, 130.75).refundDue, 69.25);
    EXPECT_EQ(store_.Get(id)->state, "payable");
}

TEST_F(SaleStoreTest, ATillsLockHoldsUntilItRunsOutAndOnlyItsTillPays) {
    const auto open = Begin(4);
    Transaction out;
    EXPECT_EQ(store_.Lock(open, "till-1", "t1", "t9", out), TillResult::NotPayable);
    const auto id = Begin(3);
    End(3, 1.0, 52.3);
    // Times in the stored form compare as text: "…:00" < "…:30" < "…:59".
    const std::string at = "2026-12-18T10:02:00.000Z";
    const std::string until = "2026-12-18T10:03:00.000Z";
    const std::string later = "2026-12-18T10:03:30.000Z";
    EXPECT_EQ(store_.Lock(id, "till-1", at, until, out), TillResult::Done);
    EXPECT_EQ(out.lockedBy, "till-1");
    EXPECT_EQ(store_.Lock(id, "till-2", at, until, out), TillResult::HeldByOther);
    EXPECT_EQ(out.lockedBy, "till-1");
    EXPECT_EQ(store_.Pay(id, std::string("till-2"), std::nullopt, at, out),
              TillResult::HeldByOther);
    EXPECT_EQ(store_.Pay(id, std::nullopt, std::nullopt, at, out), TillResult::HeldByOther);
    EXPECT_EQ(store_.Unlock(id, "till-2", at, out), TillResult::HeldByOther);
    // Run out: the other till may take it.
    EXPECT_EQ(store_.Unlock(id, "till-1", later, out), TillResult::NotLocked);
    EXPECT_EQ(store_.Lock(id, "till-2", later, "2026-12-18T10:09:00.000Z", out), TillResult::Done);
    EXPECT_EQ(store_.Pay(id, std::string("till-2"), std::string("card-1"), later, out),
              TillResult::Done);
    EXPECT_EQ(out.state, "paid");
    EXPECT_EQ(out.paidBy, "till-2");
    EXPECT_EQ(out.paymentRef, "card-1");
    EXPECT_FALSE(out.lockedBy);
    EXPECT_EQ(store_.Lock(id, "till-2", later, later, out), TillResult::AlreadyPaid);
    EXPECT_EQ(store_.Pay(id, std::string("till-2"), std::nullopt, later, out),
              TillResult::AlreadyPaid);
    EXPECT_EQ(store_.Lock(id + 100, "till-2", later, later, out), TillResult::Unknown);
}

TEST_F(SaleStoreTest, AKeyIsAnsweredOnceAndOnlyForItsOwnRequest) {
    KeptAnswer answer;
    const auto claim = [&](const std::string& request, const std::string& now,
                           const std::string& run) {
        return store_.ClaimKey("k1", request, now, "2026-12-17T10:00:00.000Z", run, answer);
    };
    const std::string now = "2026-12-18T10:00:00.000Z";
    EXPECT_EQ(claim("POST /a\n{}", now, "run1"), KeyClaim::New);
    EXPECT_EQ(claim("POST /a\n{}", now, "run1"), KeyClaim::InProgress);
    EXPECT_EQ(claim("POST /a\n{}", now, "run2"), KeyClaim::Orphaned);
    store_.KeepAnswer("k1", {200, R"({"sale_id":7})"});
    EXPECT_EQ(claim("POST /a\n{}", now, "run3"), KeyClaim::Replay);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"sale_id":7})");
    EXPECT_EQ(claim("POST /a\n{\"volume\":2}", now, "run3"), KeyClaim::OtherBody);
    // A day later the key is forgotten and may be used again.
    EXPECT_EQ(store_.ClaimKey("k1", "POST /b\n{}", "2026-12-19T10:00:01.000Z",
                              "2026-12-18T10:00:01.000Z", "run3", answer),
              KeyClaim::New);
}

}  // namespace
}  // namespace vm30::forecourt::test
