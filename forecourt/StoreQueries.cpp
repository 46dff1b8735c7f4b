// The store's reads of transactions and prices, and its updates of them.
#include "forecourt/StoreStatement.h"

namespace vm30::forecourt {

using store::kTransactionColumns;
using store::TotalsFromText;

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
        if (!statement.IsNull(16)) {
            t.meteredAmount = statement.Real(16);
        }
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

namespace vm30::forecourt {

bool Store::EmergencyLatched() {
    const std::lock_guard lock(mutex_);
    Statement statement(*this, "SELECT value FROM service_state WHERE key = 'emergency_stop'");
    return statement.Step() && statement.Text(0) == "latched";
}

void Store::SetEmergencyLatched(bool latched) {
    const std::lock_guard lock(mutex_);
    Statement statement(*this,
                        "INSERT OR REPLACE INTO service_state (key, value) "
                        "VALUES ('emergency_stop', ?)");
    statement.Bind(std::string(latched ? "latched" : "released"));
    statement.Step();
}

}  // namespace vm30::forecourt
