// The SQLite store: opening and migrating the file, and the delivery journal.
#include "forecourt/Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "forecourt/StoreStatement.h"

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
    // 4: the head office's outbox (sent in seq order, deleted once the
    // broker has acknowledged a message) and the price commands held until
    // their effective time.
    R"sql(
CREATE TABLE fleet_outbox (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    topic TEXT NOT NULL,
    payload TEXT NOT NULL,
    sale_id INTEGER,
    queued_at TEXT NOT NULL
);
CREATE TABLE fleet_commands (
    command_id TEXT PRIMARY KEY,
    payload TEXT NOT NULL,
    effective_at TEXT NOT NULL
);
)sql",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

}  // namespace

using store::PricesFromText;
using store::PricesToText;
using store::TotalsFromText;
using store::TotalsToText;

Store::Store(const std::string& path) : path_(path) {
    // The file is created 0600 (and an existing one narrowed to it) before
    // SQLite opens it: SQLite gives its WAL and SHM files the database
    // file's mode, whatever the process's umask.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("database " + path + ": cannot open: " + std::strerror(errno));
    }
    struct stat info {};
    const bool narrowed =
        ::fstat(fd, &info) == 0 && ((info.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0);
    ::close(fd);
    if (!narrowed) {
        throw std::runtime_error("database " + path +
                                 ": cannot be made readable by its owner alone (mode 0600)");
    }
    // A WAL or SHM file left by an earlier run is reused as it is.
    for (const char* suffix : {"-wal", "-shm"}) {
        ::chmod((path + suffix).c_str(), 0600);  // absent: nothing to narrow
    }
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

void Store::Fail(const std::string& what) const {
    throw std::runtime_error("database " + path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

void Store::Execute(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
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
        Execute("BEGIN IMMEDIATE");
        try {
            Execute(kMigrations[version]);
            Execute(("PRAGMA user_version=" + std::to_string(version + 1)).c_str());
            Execute("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
}

void Store::BeginDelivery(const JournalEntry& entry) {
    const std::lock_guard lock(mutex_);
    Statement statement(*this,
                        "INSERT OR REPLACE INTO delivery_journal (channel, dispenser, started_at, "
                        "preset_kind, preset_value, totals_before, flow_seen, unit_prices, "
                        "readout_before_volume, readout_before_money) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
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
    statement.Step();
}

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
                        "readout_before_money FROM delivery_journal WHERE channel = ?");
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
        entries.push_back(std::move(entry));
    }
    return entries;
}

Transaction Store::CompleteDelivery(Transaction record) {
    const std::lock_guard lock(mutex_);
    Execute("BEGIN IMMEDIATE");
    try {
        Statement insert(*this,
                         "INSERT INTO transactions (channel, dispenser, started_at, ended_at, "
                         "preset_kind, preset_value, volume, amount, unit_price, nozzle, "
                         "totals_before, totals_after, state, recovered, metered_amount) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'open', ?, ?)");
        insert.Bind(std::int64_t{record.channel})
            .Bind(std::int64_t{record.dispenser})
            .Bind(record.startedAt)
            .Bind(record.endedAt)
            .Bind(record.preset)
            .Bind(record.volume)
            .Bind(record.amount);
        record.unitPrice ? insert.Bind(*record.unitPrice) : insert.BindNull();
        record.nozzle ? insert.Bind(std::int64_t{*record.nozzle}) : insert.BindNull();
        insert.Bind(TotalsToText(record.totalsBefore))
            .Bind(TotalsToText(record.totalsAfter))
            .Bind(std::int64_t{record.recovered ? 1 : 0});
        record.meteredAmount ? insert.Bind(*record.meteredAmount) : insert.BindNull();
        insert.Step();
        record.id = sqlite3_last_insert_rowid(db_);
        record.state = "open";
        Statement drop(*this, "DELETE FROM delivery_journal WHERE channel = ? AND dispenser = ?");
        drop.Bind(std::int64_t{record.channel}).Bind(std::int64_t{record.dispenser});
        drop.Step();
        if (saleMessage_) {
            QueueSale(record);  // the outbox row commits with the sale or not at all
        }
        Execute("COMMIT");
        outboxVersion_.fetch_add(1);
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return record;
}

void Store::DropDelivery(int channel, int dispenser) {
    const std::lock_guard lock(mutex_);
    Statement statement(*this, "DELETE FROM delivery_journal WHERE channel = ? AND dispenser = ?");
    statement.Bind(std::int64_t{channel}).Bind(std::int64_t{dispenser});
    statement.Step();
}

}  // namespace vm30::forecourt
