// The SQLite store: opening and migrating the file, and the delivery journal.
#include "forecourt/Store.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "forecourt/Platform.h"
#include "forecourt/StoreStatement.h"
#include "forecourt/Text.h"

namespace vm30::forecourt {

namespace {

// Each entry brings the schema from version i to i + 1; never edit one that
// has shipped, add the next.
constexpr const char* kMigrations[] = {
    // 1: transactions and the journal of deliveries under way.
    R"sql(
CREATE TABLE transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    channel INTEGER NOT NULL,
    dispenser INTEGER NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL,
    preset_kind TEXT CHECK (preset_kind IN ('volume', 'amount')),
    preset_value REAL,
    volume REAL NOT NULL,
    amount REAL NOT NULL,
    unit_price REAL,
    nozzle INTEGER,
    totals_before TEXT NOT NULL,
    totals_after TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'paid')),
    paid_at TEXT,
    recovered INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE delivery_journal (
    channel INTEGER NOT NULL,
    dispenser INTEGER NOT NULL,
    started_at TEXT NOT NULL,
    preset_kind TEXT CHECK (preset_kind IN ('volume', 'amount')),
    preset_value REAL,
    totals_before TEXT NOT NULL,
    flow_seen INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (channel, dispenser)
);
)sql",
    // 2: prices and price levels set through the API survive a restart;
    // listing by state and time uses an index.
    R"sql(
CREATE TABLE nozzle_prices (
    channel INTEGER NOT NULL,
    dispenser INTEGER NOT NULL,
    nozzle INTEGER NOT NULL,
    level INTEGER NOT NULL CHECK (level IN (0, 1)),
    price REAL NOT NULL,
    PRIMARY KEY (channel, dispenser, nozzle, level)
);
CREATE TABLE price_levels (
    channel INTEGER NOT NULL,
    dispenser INTEGER NOT NULL,
    level INTEGER NOT NULL CHECK (level IN (0, 1)),
    PRIMARY KEY (channel, dispenser)
);
CREATE INDEX transactions_by_state_and_end ON transactions (state, ended_at);
)sql",
    // 3: the money a dispenser metered beside the amount recorded, the unit
    // prices a delivery started at, and the emergency stop's latch.
    R"sql(
ALTER TABLE transactions ADD COLUMN metered_amount REAL;
ALTER TABLE delivery_journal ADD COLUMN unit_prices TEXT NOT NULL DEFAULT '[]';
ALTER TABLE delivery_journal ADD COLUMN readout_before_volume REAL;
ALTER TABLE delivery_journal ADD COLUMN readout_before_money REAL;
CREATE TABLE service_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql",
    // 4: a sale is a row from its authorisation on, so its id is known
    // before fuel flows; the older transactions are the recorded sales, kept
    // as a view for readers of the file. Times gain milliseconds, so that
    // their text order stays their time order.
    R"sql(
CREATE TABLE sales (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    channel INTEGER NOT NULL,
    dispenser INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN
        ('authorised', 'fuelling', 'payable', 'paid', 'cancelled', 'stopped')),
    started_at TEXT NOT NULL,
    ended_at TEXT,
    preset_kind TEXT CHECK (preset_kind IN ('volume', 'amount')),
    preset_value REAL,
    prepaid INTEGER NOT NULL DEFAULT 0,
    refund_due REAL,
    volume REAL NOT NULL DEFAULT 0,
    amount REAL NOT NULL DEFAULT 0,
    unit_price REAL,
    metered_amount REAL,
    nozzle INTEGER,
    grade_id INTEGER,
    grade_name TEXT,
    totals_before TEXT NOT NULL DEFAULT '[]',
    totals_after TEXT NOT NULL DEFAULT '[]',
    recovered INTEGER NOT NULL DEFAULT 0,
    emergency_stopped INTEGER NOT NULL DEFAULT 0,
    at_dispenser INTEGER NOT NULL DEFAULT 0,
    locked_by TEXT,
    locked_until TEXT,
    paid_at TEXT,
    paid_by TEXT,
    payment_ref TEXT,
    client_key TEXT
);
INSERT INTO sales (id, channel, dispenser, state, started_at, ended_at, preset_kind,
    preset_value, volume, amount, unit_price, metered_amount, nozzle, totals_before,
    totals_after, recovered, paid_at)
SELECT id, channel, dispenser, CASE state WHEN 'paid' THEN 'paid' ELSE 'payable' END,
    started_at, ended_at, preset_kind, preset_value, volume, amount, unit_price,
    metered_amount, nozzle, totals_before, totals_after, recovered, paid_at
FROM transactions;
DROP TABLE transactions;
UPDATE sales SET started_at = substr(started_at, 1, 19) || '.000Z' WHERE length(started_at) = 20;
UPDATE sales SET ended_at = substr(ended_at, 1, 19) || '.000Z' WHERE length(ended_at) = 20;
UPDATE sales SET paid_at = substr(paid_at, 1, 19) || '.000Z' WHERE length(paid_at) = 20;
CREATE INDEX sales_by_state ON sales (state, id);
CREATE INDEX sales_by_pump ON sales (channel, dispenser, id);
CREATE INDEX sales_by_start ON sales (started_at);
CREATE INDEX sales_by_client_key ON sales (client_key) WHERE client_key IS NOT NULL;
CREATE VIEW transactions AS
SELECT id, channel, dispenser, started_at, ended_at, preset_kind, preset_value, volume, amount,
    unit_price, nozzle, totals_before, totals_after,
    CASE state WHEN 'paid' THEN 'paid' ELSE 'open' END AS state, paid_at, recovered,
    metered_amount
FROM sales WHERE state IN ('payable', 'paid');
ALTER TABLE delivery_journal ADD COLUMN sale_id INTEGER;
ALTER TABLE delivery_journal ADD COLUMN prepaid INTEGER NOT NULL DEFAULT 0;
ALTER TABLE delivery_journal ADD COLUMN at_dispenser INTEGER NOT NULL DEFAULT 0;
UPDATE delivery_journal SET started_at = substr(started_at, 1, 19) || '.000Z'
    WHERE length(started_at) = 20;
INSERT INTO sales (channel, dispenser, state, started_at, preset_kind, preset_value,
    totals_before)
SELECT channel, dispenser, CASE flow_seen WHEN 1 THEN 'fuelling' ELSE 'authorised' END,
    started_at, preset_kind, preset_value, totals_before FROM delivery_journal;
UPDATE delivery_journal SET sale_id = (SELECT max(s.id) FROM sales s
    WHERE s.channel = delivery_journal.channel AND s.dispenser = delivery_journal.dispenser);
CREATE TABLE idempotency (
    key TEXT PRIMARY KEY,
    request TEXT NOT NULL,
    status INTEGER NOT NULL DEFAULT 0,
    body TEXT,
    created_at TEXT NOT NULL,
    run TEXT NOT NULL
);
CREATE INDEX idempotency_by_age ON idempotency (created_at);
CREATE TABLE grade_prices (
    grade_id INTEGER NOT NULL,
    level INTEGER NOT NULL CHECK (level IN (0, 1)),
    price REAL NOT NULL,
    PRIMARY KEY (grade_id, level)
);
CREATE TABLE price_changes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at TEXT NOT NULL,
    source TEXT NOT NULL,
    grade_id INTEGER,
    channel INTEGER NOT NULL,
    dispenser INTEGER NOT NULL,
    nozzle INTEGER NOT NULL,
    level INTEGER NOT NULL,
    price REAL NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('applied', 'pending', 'failed')),
    message TEXT
);
CREATE TABLE shifts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    opened_at TEXT NOT NULL,
    closed_at TEXT,
    totals_open TEXT NOT NULL DEFAULT '{}',
    report TEXT
);
-- At most one shift is open.
CREATE UNIQUE INDEX shifts_open ON shifts ((closed_at IS NULL)) WHERE closed_at IS NULL;
)sql",
    // 5: the head office's outbox (sent in seq order, deleted once the
    // broker has acknowledged a message), the sales that ended while it was
    // full (queued in the order they ended as it drains) and the price
    // commands held until their effective time.
    R"sql(
CREATE TABLE fleet_outbox (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    topic TEXT NOT NULL,
    payload TEXT NOT NULL,
    sale_id INTEGER,
    queued_at TEXT NOT NULL
);
CREATE TABLE fleet_waiting (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    sale_id INTEGER NOT NULL UNIQUE
);
CREATE TABLE fleet_commands (
    command_id TEXT PRIMARY KEY,
    payload TEXT NOT NULL,
    effective_at TEXT NOT NULL
);
)sql",
    // 6: which shift or price change an outbox message tells, so that the
    // station can say which the broker has acknowledged.
    R"sql(
ALTER TABLE fleet_outbox ADD COLUMN shift_id INTEGER;
ALTER TABLE fleet_outbox ADD COLUMN change_id INTEGER;
)sql",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

}  // namespace

using store::PricesFromText;
using store::PricesToText;
using store::TotalsFromText;
using store::TotalsToText;

Store::Store(const std::string& path) : path_(path) {
    // The file is created for its owner alone (and an existing one narrowed
    // to that) before SQLite opens it.
    platform::NarrowDatabaseFiles(path);
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("database " + path + ": cannot open: " + reason);
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
        Execute("PRAGMA journal_mode=WAL");
        Execute("PRAGMA synchronous=FULL");
        Execute("PRAGMA foreign_keys=ON");
        Migrate();
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Store::~Store() { sqlite3_close(db_); }

// sqlite3_errmsg describes the latest call on the connection, so this must be called straight
// after the one that failed.
void Store::Fail(const std::string& what) const {
    throw std::runtime_error("database " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

void Store::Execute(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is SQLite's own memory: it is copied, then freed, before the throw.
        const std::string reason = error != nullptr ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("database " + path_ + ": " + reason);
    }
}

int Store::SchemaVersion() {
    const std::lock_guard lock(mutex_);
    Statement statement(*this, "PRAGMA user_version");
    return statement.Step() ? static_cast<int>(statement.Int(0)) : 0;
}

void Store::Migrate() {
    int version = 0;
    {
        Statement statement(*this, "PRAGMA user_version");
        version = statement.Step() ? static_cast<int>(statement.Int(0)) : 0;
    }
    if (version > kSchemaVersion) {
        throw std::runtime_error("database " + path_ + ": schema version " +
                                 std::to_string(version) + " is newer than this service (" +
                                 std::to_string(kSchemaVersion) + ")");
    }
    for (; version < kSchemaVersion; ++version) {
        // Each step and its version number commit together.
        WriteTransaction transaction(*this);
        Execute(kMigrations[version]);
        Execute(("PRAGMA user_version=" + std::to_string(version + 1)).c_str());
        transaction.Commit();
    }
}

std::optional<std::int64_t> Store::JournalSaleLocked(int channel, int dispenser) {
    Statement find(*this,
                   "SELECT sale_id FROM delivery_journal WHERE channel = ? AND "
                   "dispenser = ? AND sale_id IS NOT NULL");
    find.Bind(std::int64_t{channel}).Bind(std::int64_t{dispenser});
    if (!find.Step()) {
        return std::nullopt;
    }
    return find.Int(0);
}

void Store::BeginDelivery(JournalEntry& entry) {
    {
        const std::lock_guard lock(mutex_);
        WriteTransaction transaction(*this);
        // A journal entry left behind (it cannot be, but a sale must
        // never stay open for ever) ends its sale first.
        if (const auto leftId = JournalSaleLocked(entry.channel, entry.dispenser)) {
            Statement left(*this,
                           "UPDATE sales SET state = 'cancelled', ended_at = ? WHERE id = ? "
                           "AND state IN ('authorised', 'fuelling')");
            left.Bind(entry.startedAt).Bind(*leftId);
            left.Step();
            if (sqlite3_changes(db_) == 1) {
                QueueEnded(*leftId);
            }
        }
        Statement sale(*this,
                       "INSERT INTO sales (channel, dispenser, state, started_at, preset_kind, "
                       "preset_value, prepaid, totals_before, at_dispenser, client_key) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        sale.Bind(std::int64_t{entry.channel})
            .Bind(std::int64_t{entry.dispenser})
            .Bind(std::string(entry.flowSeen ? "fuelling" : "authorised"))
            .Bind(entry.startedAt)
            .Bind(entry.preset)
            .Bind(std::int64_t{entry.prepaid ? 1 : 0})
            .Bind(TotalsToText(entry.totalsBefore))
            .Bind(std::int64_t{entry.startedAtDispenser ? 1 : 0});
        entry.clientKey.empty() ? sale.BindNull() : sale.Bind(entry.clientKey);
        sale.Step();
        entry.saleId = sqlite3_last_insert_rowid(db_);
        Statement statement(
            *this,
            "INSERT OR REPLACE INTO delivery_journal (channel, dispenser, started_at, "
            "preset_kind, preset_value, totals_before, flow_seen, unit_prices, "
            "readout_before_volume, readout_before_money, sale_id, prepaid, at_dispenser) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        statement.Bind(std::int64_t{entry.channel})
            .Bind(std::int64_t{entry.dispenser})
            .Bind(entry.startedAt)
            .Bind(entry.preset)
            .Bind(TotalsToText(entry.totalsBefore))
            .Bind(std::int64_t{entry.flowSeen ? 1 : 0})
            .Bind(PricesToText(entry.unitPrices));
        if (entry.readoutBefore) {
            statement.Bind(entry.readoutBefore->first).Bind(entry.readoutBefore->second);
        } else {
            statement.BindNull().BindNull();
        }
        statement.Bind(entry.saleId)
            .Bind(std::int64_t{entry.prepaid ? 1 : 0})
            .Bind(std::int64_t{entry.startedAtDispenser ? 1 : 0});
        statement.Step();
        transaction.Commit();
    }
    Changed(entry.saleId);
}

void Store::MarkFuelling(int channel, int dispenser) {
    std::int64_t id = 0;
    {
        const std::lock_guard lock(mutex_);
        const auto journalled = JournalSaleLocked(channel, dispenser);
        if (!journalled) {
            return;
        }
        id = *journalled;
        Statement update(
            *this, "UPDATE sales SET state = 'fuelling' WHERE id = ? AND state = 'authorised'");
        update.Bind(id);
        update.Step();
        if (sqlite3_changes(db_) != 1) {
            return;
        }
    }
    Changed(id);
}

// Without a journal entry for the dispenser this updates no rows and reports no error.
void Store::MarkFlowSeen(int channel, int dispenser) {
    const std::lock_guard lock(mutex_);
    Statement statement(
        *this, "UPDATE delivery_journal SET flow_seen = 1 WHERE channel = ? AND dispenser = ?");
    statement.Bind(std::int64_t{channel}).Bind(std::int64_t{dispenser});
    statement.Step();
}

std::vector<JournalEntry> Store::Journal(int channel) {
    const std::lock_guard lock(mutex_);
    Statement statement(*this,
                        "SELECT channel, dispenser, started_at, preset_kind, preset_value, "
                        "totals_before, flow_seen, unit_prices, readout_before_volume, "
                        "readout_before_money, sale_id, prepaid, at_dispenser "
                        "FROM delivery_journal WHERE channel = ?");
    statement.Bind(std::int64_t{channel});
    std::vector<JournalEntry> entries;
    while (statement.Step()) {
        JournalEntry entry;
        entry.channel = static_cast<int>(statement.Int(0));
        entry.dispenser = static_cast<int>(statement.Int(1));
        entry.startedAt = statement.Text(2);
        entry.preset = statement.PresetAt(3);
        entry.totalsBefore = TotalsFromText(statement.Text(5));
        entry.flowSeen = statement.Int(6) != 0;
        entry.unitPrices = PricesFromText(statement.Text(7));
        if (!statement.IsNull(8) && !statement.IsNull(9)) {
            entry.readoutBefore = std::pair{statement.Real(8), statement.Real(9)};
        }
        entry.saleId = statement.Int(10);
        entry.prepaid = statement.Int(11) != 0;
        entry.startedAtDispenser = statement.Int(12) != 0;
        entries.push_back(std::move(entry));
    }
    return entries;
}

Transaction Store::CompleteDelivery(Transaction record) {
    {
        const std::lock_guard lock(mutex_);
        WriteTransaction transaction(*this);
        if (const auto journalled = JournalSaleLocked(record.channel, record.dispenser)) {
            record.id = *journalled;
        } else {
            // No journal entry to name the sale: a row of its own.
            Statement insert(*this,
                             "INSERT INTO sales (channel, dispenser, state, started_at) "
                             "VALUES (?, ?, 'authorised', ?)");
            insert.Bind(std::int64_t{record.channel})
                .Bind(std::int64_t{record.dispenser})
                .Bind(record.startedAt);
            insert.Step();
            record.id = sqlite3_last_insert_rowid(db_);
        }
        Statement update(
            *this,
            "UPDATE sales SET state = 'payable', ended_at = ?, preset_kind = ?, "
            "preset_value = ?, volume = ?, amount = ?, unit_price = ?, nozzle = ?, "
            "totals_before = ?, totals_after = ?, recovered = ?, metered_amount = ?, "
            "grade_id = ?, grade_name = ?, emergency_stopped = ?, refund_due = CASE prepaid "
            "WHEN 1 THEN round(max(coalesce(preset_value, 0) - ?, 0), ?) END WHERE id = ?");
        update.Bind(record.endedAt).Bind(record.preset).Bind(record.volume).Bind(record.amount);
        record.unitPrice ? update.Bind(*record.unitPrice) : update.BindNull();
        record.nozzle ? update.Bind(std::int64_t{*record.nozzle}) : update.BindNull();
        update.Bind(TotalsToText(record.totalsBefore))
            .Bind(TotalsToText(record.totalsAfter))
            .Bind(std::int64_t{record.recovered ? 1 : 0});
        record.meteredAmount ? update.Bind(*record.meteredAmount) : update.BindNull();
        record.gradeId ? update.Bind(std::int64_t{*record.gradeId}) : update.BindNull();
        record.gradeName.empty() ? update.BindNull() : update.Bind(record.gradeName);
        update.Bind(std::int64_t{latch_ != nullptr && latch_->Latched() ? 1 : 0})
            .Bind(record.amount)
            .Bind(std::int64_t{moneyDecimals_})
            .Bind(record.id);
        update.Step();
        Statement drop(*this, "DELETE FROM delivery_journal WHERE channel = ? AND dispenser = ?");
        drop.Bind(std::int64_t{record.channel}).Bind(std::int64_t{record.dispenser});
        drop.Step();
        // The outbox row commits with the sale or not at all.
        QueueEnded(record.id);
        transaction.Commit();
        outboxVersion_.fetch_add(1);
        if (auto stored = GetLocked(record.id)) {
            record = std::move(*stored);
        }
    }
    Changed(record.id);
    return record;
}

void Store::DropDelivery(int channel, int dispenser) {
    std::optional<std::int64_t> id;
    {
        const std::lock_guard lock(mutex_);
        WriteTransaction transaction(*this);
        id = JournalSaleLocked(channel, dispenser);
        if (id) {
            const bool latched = latch_ != nullptr && latch_->Latched();
            Statement end(*this,
                          "UPDATE sales SET state = ?, ended_at = ?, emergency_stopped = ?, "
                          "refund_due = CASE prepaid WHEN 1 THEN preset_value END "
                          "WHERE id = ? AND state IN ('authorised', 'fuelling')");
            end.Bind(std::string(latched ? "stopped" : "cancelled"))
                .Bind(FormatTime(std::chrono::system_clock::now()))
                .Bind(std::int64_t{latched ? 1 : 0})
                .Bind(*id);
            end.Step();
            // A sale that ends with nothing delivered is told too, so
            // that the head office holds every id.
            if (sqlite3_changes(db_) == 1) {
                QueueEnded(*id);
            }
        }
        Statement statement(*this,
                            "DELETE FROM delivery_journal WHERE channel = ? AND dispenser = ?");
        statement.Bind(std::int64_t{channel}).Bind(std::int64_t{dispenser});
        statement.Step();
        transaction.Commit();
    }
    if (id) {
        Changed(*id);
    }
}

void Store::OnSaleChanged(std::function<void(const Transaction&)> observer) {
    saleObserver_ = std::move(observer);
}

void Store::Changed(std::int64_t id) {
    if (!saleObserver_) {
        return;
    }
    if (const auto sale = Get(id)) {
        saleObserver_(*sale);
    }
}

}  // namespace vm30::forecourt
