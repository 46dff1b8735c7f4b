// The SQLite store of transactions, prices and the delivery journal.
#include "forecourt/Store.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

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
};
static_assert(std::size(kMigrations) == kSchemaVersion);

constexpr const char* kTransactionColumns =
    "id, channel, dispenser, started_at, ended_at, preset_kind, preset_value, volume, amount, "
    "unit_price, nozzle, totals_before, totals_after, state, paid_at, recovered";

std::string TotalsToText(const std::vector<NozzleTotals>& totals) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& t : totals) {
        array.push_back({{"nozzle", t.nozzle}, {"first", t.first}, {"second", t.second}});
    }
    return array.dump();
}

std::vector<NozzleTotals> TotalsFromText(const std::string& text) {
    std::vector<NozzleTotals> totals;
    const auto array = nlohmann::json::parse(text, nullptr, false);
    if (!array.is_array()) {
        return totals;
    }
    for (const auto& item : array) {
        totals.push_back(
            {item.value("nozzle", 0), item.value("first", 0.0), item.value("second", 0.0)});
    }
    return totals;
}

}  // namespace

// A prepared statement, finalised when it goes out of scope.
class Store::Statement {
public:
    Statement(Store& store, const std::string& sql) : store_(store) {
        if (sqlite3_prepare_v2(store.db_, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
            store.Fail("cannot prepare a statement");
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&&) = delete;
    Statement& operator=(Statement&&) = delete;

    Statement& Bind(std::int64_t value) {
        Check(sqlite3_bind_int64(statement_, ++index_, value));
        return *this;
    }
    Statement& Bind(double value) {
        Check(sqlite3_bind_double(statement_, ++index_, value));
        return *this;
    }
    Statement& Bind(const std::string& value) {
        Check(sqlite3_bind_text(statement_, ++index_, value.c_str(), static_cast<int>(value.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& BindNull() {
        Check(sqlite3_bind_null(statement_, ++index_));
        return *this;
    }
    Statement& Bind(const std::optional<Preset>& preset) {
        if (preset) {
            Bind(std::string(PresetKindName(preset->kind)));
            return Bind(preset->value);
        }
        BindNull();
        return BindNull();
    }

    // True while there is a row to read.
    bool Step() {
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) {
            return true;
        }
        if (result != SQLITE_DONE) {
            store_.Fail("cannot execute a statement");
        }
        return false;
    }

    [[nodiscard]] bool IsNull(int column) const {
        return sqlite3_column_type(statement_, column) == SQLITE_NULL;
    }
    [[nodiscard]] std::int64_t Int(int column) const {
        return sqlite3_column_int64(statement_, column);
    }
    [[nodiscard]] double Real(int column) const {
        return sqlite3_column_double(statement_, column);
    }
    [[nodiscard]] std::string Text(int column) const {
        const auto* text = sqlite3_column_text(statement_, column);
        return text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    [[nodiscard]] std::optional<Preset> PresetAt(int column) const {
        const auto kind = PresetKindByName(Text(column));
        if (IsNull(column) || !kind) {
            return std::nullopt;
        }
        return Preset{*kind, Real(column + 1)};
    }

private:
    void Check(int result) {
        if (result != SQLITE_OK) {
            store_.Fail("cannot bind a value");
        }
    }

    Store& store_;
    sqlite3_stmt* statement_ = nullptr;
    int index_ = 0;
};

Store::Store(const std::string& path) : path_(path) {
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
                        "preset_kind, preset_value, totals_before, flow_seen) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    statement.Bind(std::int64_t{entry.channel})
        .Bind(std::int64_t{entry.dispenser})
        .Bind(entry.startedAt)
        .Bind(entry.preset)
        .Bind(TotalsToText(entry.totalsBefore))
        .Bind(std::int64_t{entry.flowSeen ? 1 : 0});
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
                        "totals_before, flow_seen FROM delivery_journal WHERE channel = ?");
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
                         "totals_before, totals_after, state, recovered) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'open', ?)");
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
        insert.Step();
        record.id = sqlite3_last_insert_rowid(db_);
        record.state = "open";
        Statement drop(*this, "DELETE FROM delivery_journal WHERE channel = ? AND dispenser = ?");
        drop.Bind(std::int64_t{record.channel}).Bind(std::int64_t{record.dispenser});
        drop.Step();
        Execute("COMMIT");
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

std::vector<Transaction> Store::Select(Statement& statement) {
    std::vector<Transaction> rows;
    while (statement.Step()) {
        Transaction t;
        t.id = statement.Int(0);
        t.channel = static_cast<int>(statement.Int(1));
        t.dispenser = static_cast<int>(statement.Int(2));
        t.startedAt = statement.Text(3);
        t.endedAt = statement.Text(4);
        t.preset = statement.PresetAt(5);
        t.volume = statement.Real(7);
        t.amount = statement.Real(8);
        if (!statement.IsNull(9)) {
            t.unitPrice = statement.Real(9);
        }
        if (!statement.IsNull(10)) {
            t.nozzle = static_cast<int>(statement.Int(10));
        }
        t.totalsBefore = TotalsFromText(statement.Text(11));
        t.totalsAfter = TotalsFromText(statement.Text(12));
        t.state = statement.Text(13);
        if (!statement.IsNull(14)) {
            t.paidAt = statement.Text(14);
        }
        t.recovered = statement.Int(15) != 0;
        rows.push_back(std::move(t));
    }
    return rows;
}

std::vector<Transaction> Store::List(const TransactionQuery& query) {
    const std::lock_guard lock(mutex_);
    std::string sql = std::string("SELECT ") + kTransactionColumns + " FROM transactions WHERE 1";
    if (query.state) {
        sql += " AND state = ?";
    }
    if (query.since) {
        sql += " AND ended_at >= ?";
    }
    sql += " ORDER BY id DESC LIMIT ?";
    Statement statement(*this, sql);
    if (query.state) {
        statement.Bind(*query.state);
    }
    if (query.since) {
        statement.Bind(*query.since);
    }
    statement.Bind(std::int64_t{query.limit});
    return Select(statement);
}

std::vector<Transaction> Store::After(std::int64_t after, int limit) {
    const std::lock_guard lock(mutex_);
    Statement statement(*this, std::string("SELECT ") + kTransactionColumns +
                                   " FROM transactions WHERE id > ? ORDER BY id LIMIT ?");
    statement.Bind(after).Bind(std::int64_t{limit});
    return Select(statement);
}

std::optional<Transaction> Store::Get(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    Statement statement(
        *this, std::string("SELECT ") + kTransactionColumns + " FROM transactions WHERE id = ?");
    statement.Bind(id);
    auto rows = Select(statement);
    if (rows.empty()) {
        return std::nullopt;
    }
    return std::move(rows.front());
}

ClearResult Store::Clear(std::int64_t id, const std::string& paidAt, Transaction& out) {
    bool changed = false;
    {
        const std::lock_guard lock(mutex_);
        Statement update(*this,
                         "UPDATE transactions SET state = 'paid', paid_at = ? "
                         "WHERE id = ? AND state = 'open'");
        update.Bind(paidAt).Bind(id);
        update.Step();
        changed = sqlite3_changes(db_) == 1;
    }
    auto row = Get(id);
    if (!row) {
        return ClearResult::Unknown;
    }
    out = std::move(*row);
    return changed ? ClearResult::Cleared : ClearResult::AlreadyPaid;
}

void Store::SavePrice(const StoredPrice& price) {
    const std::lock_guard lock(mutex_);
    Statement statement(*this,
                        "INSERT OR REPLACE INTO nozzle_prices (channel, dispenser, nozzle, level, "
                        "price) VALUES (?, ?, ?, ?, ?)");
    statement.Bind(std::int64_t{price.channel})
        .Bind(std::int64_t{price.dispenser})
        .Bind(std::int64_t{price.nozzle})
        .Bind(std::int64_t{price.level})
        .Bind(price.price);
    statement.Step();
}

void Store::SavePriceLevel(const StoredPriceLevel& level) {
    const std::lock_guard lock(mutex_);
    Statement statement(*this,
                        "INSERT OR REPLACE INTO price_levels (channel, dispenser, level) "
                        "VALUES (?, ?, ?)");
    statement.Bind(std::int64_t{level.channel})
        .Bind(std::int64_t{level.dispenser})
        .Bind(std::int64_t{level.level});
    statement.Step();
}

std::vector<StoredPrice> Store::Prices() {
    const std::lock_guard lock(mutex_);
    Statement statement(*this,
                        "SELECT channel, dispenser, nozzle, level, price FROM nozzle_prices");
    std::vector<StoredPrice> prices;
    while (statement.Step()) {
        prices.push_back({static_cast<int>(statement.Int(0)), static_cast<int>(statement.Int(1)),
                          static_cast<int>(statement.Int(2)), static_cast<int>(statement.Int(3)),
                          statement.Real(4)});
    }
    return prices;
}

std::vector<StoredPriceLevel> Store::PriceLevels() {
    const std::lock_guard lock(mutex_);
    Statement statement(*this, "SELECT channel, dispenser, level FROM price_levels");
    std::vector<StoredPriceLevel> levels;
    while (statement.Step()) {
        levels.push_back({static_cast<int>(statement.Int(0)), static_cast<int>(statement.Int(1)),
                          static_cast<int>(statement.Int(2))});
    }
    return levels;
}

}  // namespace vm30::forecourt
