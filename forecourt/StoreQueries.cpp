// The store's reads of sales and prices, and the tills' updates of sales.
#include <stdexcept>

#include "forecourt/StoreStatement.h"

namespace vm30::forecourt {

using store::kTransactionColumns;
using store::TotalsFromText;

namespace {

std::optional<std::string> TextOrNothing(const Store::Statement& statement, int column) {
    if (statement.IsNull(column)) {
        return std::nullopt;
    }
    return statement.Text(column);
}

// The recorded sales, as the older transaction routes list them.
constexpr const char* kRecorded = "state IN ('payable', 'paid')";

}  // namespace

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
        t.paidAt = TextOrNothing(statement, 14);
        t.recovered = statement.Int(15) != 0;
        if (!statement.IsNull(16)) {
            t.meteredAmount = statement.Real(16);
        }
        t.prepaid = statement.Int(17) != 0;
        if (!statement.IsNull(18)) {
            t.refundDue = statement.Real(18);
        }
        if (!statement.IsNull(19)) {
            t.gradeId = static_cast<int>(statement.Int(19));
        }
        t.gradeName = statement.Text(20);
        t.emergencyStopped = statement.Int(21) != 0;
        t.startedAtDispenser = statement.Int(22) != 0;
        t.lockedBy = TextOrNothing(statement, 23);
        t.lockedUntil = TextOrNothing(statement, 24);
        t.paidBy = TextOrNothing(statement, 25);
        t.paymentRef = TextOrNothing(statement, 26);
        rows.push_back(std::move(t));
    }
    return rows;
}

std::vector<Transaction> Store::List(const TransactionQuery& query) {
    const std::lock_guard lock(mutex_);
    std::string sql =
        std::string("SELECT ") + kTransactionColumns + " FROM sales WHERE " + kRecorded;
    if (query.state) {
        sql += " AND state = ?";
    }
    if (query.since) {
        sql += " AND ended_at >= ?";
    }
    sql += " ORDER BY id DESC LIMIT ?";
    Statement statement(*this, sql);
    if (query.state) {
        // The older name of a sale waiting for payment.
        statement.Bind(std::string(*query.state == "open" ? "payable" : *query.state));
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
                                   " FROM sales WHERE id > ? AND " + kRecorded +
                                   " ORDER BY id LIMIT ?");
    statement.Bind(after).Bind(std::int64_t{limit});
    return Select(statement);
}

std::optional<Transaction> Store::GetLocked(std::int64_t id) {
    Statement statement(*this,
                        std::string("SELECT ") + kTransactionColumns + " FROM sales WHERE id = ?");
    statement.Bind(id);
    auto rows = Select(statement);
    if (rows.empty()) {
        return std::nullopt;
    }
    return std::move(rows.front());
}

std::optional<Transaction> Store::Get(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    return GetLocked(id);
}

std::vector<Transaction> Store::Sales(const SaleQuery& query) {
    const std::lock_guard lock(mutex_);
    std::string sql = std::string("SELECT ") + kTransactionColumns + " FROM sales WHERE 1";
    if (query.channel) {
        sql += " AND channel = ?";
    }
    if (query.dispenser) {
        sql += " AND dispenser = ?";
    }
    if (!query.states.empty()) {
        sql += " AND state IN (";
        for (std::size_t i = 0; i < query.states.size(); ++i) {
            sql += i == 0 ? "?" : ", ?";
        }
        sql += ")";
    }
    if (query.from) {
        sql += " AND started_at >= ?";
    }
    if (query.to) {
        sql += " AND started_at < ?";
    }
    if (query.before) {
        sql += " AND id < ?";
    }
    sql += " ORDER BY id DESC LIMIT ?";
    Statement statement(*this, sql);
    if (query.channel) {
        statement.Bind(std::int64_t{*query.channel});
    }
    if (query.dispenser) {
        statement.Bind(std::int64_t{*query.dispenser});
    }
    for (const auto& state : query.states) {
        statement.Bind(state);
    }
    if (query.from) {
        statement.Bind(*query.from);
    }
    if (query.to) {
        statement.Bind(*query.to);
    }
    if (query.before) {
        statement.Bind(*query.before);
    }
    statement.Bind(std::int64_t{query.limit} + 1);
    return Select(statement);
}

std::optional<Transaction> Store::SaleOfKey(const std::string& key) {
    const std::lock_guard lock(mutex_);
    Statement statement(*this, std::string("SELECT ") + kTransactionColumns +
                                   " FROM sales WHERE client_key = ? ORDER BY id DESC LIMIT 1");
    statement.Bind(key);
    auto rows = Select(statement);
    if (rows.empty()) {
        return std::nullopt;
    }
    return std::move(rows.front());
}

ClearResult Store::Clear(std::int64_t id, const std::string& paidAt, Transaction& out) {
    switch (Pay(id, std::nullopt, std::nullopt, paidAt, out)) {
        case TillResult::Done:
            return ClearResult::Cleared;
        case TillResult::Unknown:
        case TillResult::NotPayable:
            return ClearResult::Unknown;
        case TillResult::AlreadyPaid:
        case TillResult::HeldByOther:
        case TillResult::NotLocked:
            break;
    }
    return ClearResult::AlreadyPaid;
}

namespace {

// A lock that has run out holds nothing.
bool HeldBy(const Transaction& sale, const std::string& now) {
    return sale.lockedBy && sale.lockedUntil && *sale.lockedUntil > now;
}

// Why a till (`pos`; none for the service's own payment) cannot lock or
// pay a sale as it stands, if it cannot.
std::optional<TillResult> NotPayableBy(const Transaction& sale, const std::string* pos,
                                       const std::string& now) {
    if (sale.state == "paid") {
        return TillResult::AlreadyPaid;
    }
    if (sale.state != "payable") {
        return TillResult::NotPayable;
    }
    if (HeldBy(sale, now) && (pos == nullptr || *sale.lockedBy != *pos)) {
        return TillResult::HeldByOther;
    }
    return std::nullopt;
}

}  // namespace

template <typename Refuse, typename Change>
TillResult Store::TillChange(std::int64_t id, Transaction& out, Refuse refuse, Change change) {
    {
        const std::lock_guard lock(mutex_);
        // The check and the change in one write transaction.
        WriteTransaction transaction(*this);
        auto sale = GetLocked(id);
        if (!sale) {
            return TillResult::Unknown;
        }
        out = *sale;
        if (const std::optional<TillResult> refused = refuse(*sale)) {
            return *refused;
        }
        change();
        transaction.Commit();
        out = GetLocked(id).value_or(out);
    }
    Changed(id);
    return TillResult::Done;
}

TillResult Store::Lock(std::int64_t id, const std::string& pos, const std::string& now,
                       const std::string& until, Transaction& out) {
    return TillChange(
        id, out, [&](const Transaction& sale) { return NotPayableBy(sale, &pos, now); },
        [&] {
            Statement update(*this,
                             "UPDATE sales SET locked_by = ?, locked_until = ? "
                             "WHERE id = ? AND state = 'payable'");
            update.Bind(pos).Bind(until).Bind(id);
            update.Step();
        });
}

TillResult Store::Unlock(std::int64_t id, const std::string& pos, const std::string& now,
                         Transaction& out) {
    return TillChange(
        id, out,
        [&](const Transaction& sale) -> std::optional<TillResult> {
            if (!HeldBy(sale, now)) {
                return TillResult::NotLocked;
            }
            if (*sale.lockedBy != pos) {
                return TillResult::HeldByOther;
            }
            return std::nullopt;
        },
        [&] {
            Statement update(*this,
                             "UPDATE sales SET locked_by = NULL, locked_until = NULL WHERE id = ?");
            update.Bind(id);
            update.Step();
        });
}

TillResult Store::Pay(std::int64_t id, const std::optional<std::string>& pos,
                      const std::optional<std::string>& paymentRef, const std::string& now,
                      Transaction& out) {
    return TillChange(
        id, out,
        [&](const Transaction& sale) { return NotPayableBy(sale, pos ? &*pos : nullptr, now); },
        [&] {
            Statement update(*this,
                             "UPDATE sales SET state = 'paid', paid_at = ?, paid_by = ?, "
                             "payment_ref = ?, locked_by = NULL, locked_until = NULL "
                             "WHERE id = ? AND state = 'payable'");
            update.Bind(now);
            pos ? update.Bind(*pos) : update.BindNull();
            paymentRef ? update.Bind(*paymentRef) : update.BindNull();
            update.Bind(id);
            update.Step();
        });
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

namespace vm30::forecourt {

KeyClaim Store::ClaimKey(const std::string& key, const std::string& request, const std::string& now,
                         const std::string& cutoff, const std::string& run, KeptAnswer& answer) {
    const std::lock_guard lock(mutex_);
    WriteTransaction transaction(*this);
    Statement forget(*this, "DELETE FROM idempotency WHERE created_at < ?");
    forget.Bind(cutoff);
    forget.Step();
    Statement find(*this, "SELECT request, status, body, run FROM idempotency WHERE key = ?");
    find.Bind(key);
    KeyClaim claim = KeyClaim::New;
    if (!find.Step()) {
        Statement insert(*this,
                         "INSERT INTO idempotency (key, request, created_at, run) "
                         "VALUES (?, ?, ?, ?)");
        insert.Bind(key).Bind(request).Bind(now).Bind(run);
        insert.Step();
    } else if (find.Text(0) != request) {
        claim = KeyClaim::OtherBody;
    } else if (find.Int(1) != 0) {
        answer = {static_cast<int>(find.Int(1)), find.Text(2)};
        claim = KeyClaim::Replay;
    } else if (find.Text(3) == run) {
        claim = KeyClaim::InProgress;
    } else {
        Statement take(*this, "UPDATE idempotency SET run = ? WHERE key = ?");
        take.Bind(run).Bind(key);
        take.Step();
        claim = KeyClaim::Orphaned;
    }
    transaction.Commit();
    return claim;
}

void Store::KeepAnswer(const std::string& key, const KeptAnswer& answer) {
    const std::lock_guard lock(mutex_);
    Statement update(*this, "UPDATE idempotency SET status = ?, body = ? WHERE key = ?");
    update.Bind(std::int64_t{answer.status}).Bind(answer.body).Bind(key);
    update.Step();
}

}  // namespace vm30::forecourt

namespace vm30::forecourt {

void Store::SaveGradePrice(const StoredGradePrice& price) {
    const std::lock_guard lock(mutex_);
    Statement statement(*this,
                        "INSERT OR REPLACE INTO grade_prices (grade_id, level, price) "
                        "VALUES (?, ?, ?)");
    statement.Bind(std::int64_t{price.gradeId}).Bind(std::int64_t{price.level}).Bind(price.price);
    statement.Step();
}

std::vector<StoredGradePrice> Store::GradePrices() {
    const std::lock_guard lock(mutex_);
    Statement statement(*this, "SELECT grade_id, level, price FROM grade_prices");
    std::vector<StoredGradePrice> prices;
    while (statement.Step()) {
        prices.push_back({static_cast<int>(statement.Int(0)), static_cast<int>(statement.Int(1)),
                          statement.Real(2)});
    }
    return prices;
}

void Store::LogPriceChanges(const std::vector<PriceChange>& changes) {
    StorePrices({{}, changes, {}, std::nullopt});
}

std::vector<PriceChange> Store::StorePrices(const PriceWrite& write) {
    std::vector<PriceChange> logged = write.changes;
    bool queued = false;
    {
        const std::lock_guard lock(mutex_);
        // The prices, their log and what the head office is told of them
        // commit together or not at all.
        WriteTransaction transaction(*this);
        for (const auto& price : write.gradePrices) {
            Statement save(*this,
                           "INSERT OR REPLACE INTO grade_prices (grade_id, level, price) "
                           "VALUES (?, ?, ?)");
            save.Bind(std::int64_t{price.gradeId})
                .Bind(std::int64_t{price.level})
                .Bind(price.price);
            save.Step();
        }
        for (auto& c : logged) {
            Statement insert(*this,
                             "INSERT INTO price_changes (at, source, grade_id, channel, dispenser, "
                             "nozzle, level, price, state, message) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            insert.Bind(c.at).Bind(c.source);
            c.gradeId ? insert.Bind(std::int64_t{*c.gradeId}) : insert.BindNull();
            insert.Bind(std::int64_t{c.channel})
                .Bind(std::int64_t{c.dispenser})
                .Bind(std::int64_t{c.nozzle})
                .Bind(std::int64_t{c.level})
                .Bind(c.price)
                .Bind(c.state);
            c.message.empty() ? insert.BindNull() : insert.Bind(c.message);
            insert.Step();
            c.id = sqlite3_last_insert_rowid(db_);
            if (priceChangeMessage_) {
                InsertMessage(priceChangeMessage_(c), "change_id", c.id);
                queued = true;
            }
        }
        if (write.message) {
            InsertMessage(write.message(logged));
            queued = true;
        }
        if (write.doneCommand) {
            Statement drop(*this, "DELETE FROM fleet_commands WHERE command_id = ?");
            drop.Bind(*write.doneCommand);
            drop.Step();
        }
        transaction.Commit();
    }
    if (queued) {
        outboxVersion_.fetch_add(1);
    }
    return logged;
}

namespace {

constexpr const char* kPriceChangeColumns =
    "SELECT id, at, source, grade_id, channel, dispenser, nozzle, level, price, state, message "
    "FROM price_changes";

std::vector<PriceChange> PriceChangeRows(Store::Statement& statement) {
    std::vector<PriceChange> changes;
    while (statement.Step()) {
        PriceChange c;
        c.id = statement.Int(0);
        c.at = statement.Text(1);
        c.source = statement.Text(2);
        if (!statement.IsNull(3)) {
            c.gradeId = static_cast<int>(statement.Int(3));
        }
        c.channel = static_cast<int>(statement.Int(4));
        c.dispenser = static_cast<int>(statement.Int(5));
        c.nozzle = static_cast<int>(statement.Int(6));
        c.level = static_cast<int>(statement.Int(7));
        c.price = statement.Real(8);
        c.state = statement.Text(9);
        c.message = statement.Text(10);
        changes.push_back(std::move(c));
    }
    return changes;
}

}  // namespace

std::vector<PriceChange> Store::PriceChanges(std::optional<int> gradeId, int limit) {
    const std::lock_guard lock(mutex_);
    Statement statement(*this, std::string(kPriceChangeColumns) +
                                   (gradeId ? " WHERE grade_id = ?" : "") +
                                   " ORDER BY id DESC LIMIT ?");
    if (gradeId) {
        statement.Bind(std::int64_t{*gradeId});
    }
    statement.Bind(std::int64_t{limit});
    return PriceChangeRows(statement);
}

std::optional<PriceChange> Store::PriceChangeLocked(std::int64_t id) {
    Statement statement(*this, std::string(kPriceChangeColumns) + " WHERE id = ?");
    statement.Bind(id);
    auto rows = PriceChangeRows(statement);
    return rows.empty() ? std::nullopt : std::optional<PriceChange>(std::move(rows.front()));
}

}  // namespace vm30::forecourt

namespace vm30::forecourt {

namespace {

std::vector<ShiftRow> ShiftRows(Store::Statement& statement) {
    std::vector<ShiftRow> rows;
    while (statement.Step()) {
        ShiftRow row;
        row.id = statement.Int(0);
        row.openedAt = statement.Text(1);
        row.closedAt = TextOrNothing(statement, 2);
        row.totalsOpen = statement.Text(3);
        row.report = TextOrNothing(statement, 4);
        rows.push_back(std::move(row));
    }
    return rows;
}

constexpr const char* kShiftColumns = "SELECT id, opened_at, closed_at, totals_open, report ";

}  // namespace

std::optional<ShiftRow> Store::ShiftLocked(std::int64_t id) {
    Statement statement(*this, std::string(kShiftColumns) + "FROM shifts WHERE id = ?");
    statement.Bind(id);
    auto rows = ShiftRows(statement);
    return rows.empty() ? std::nullopt : std::optional<ShiftRow>(std::move(rows.front()));
}

std::optional<ShiftRow> Store::CurrentShift() {
    const std::lock_guard lock(mutex_);
    Statement statement(*this, std::string(kShiftColumns) +
                                   "FROM shifts WHERE closed_at IS NULL ORDER BY id DESC LIMIT 1");
    auto rows = ShiftRows(statement);
    return rows.empty() ? std::nullopt : std::optional<ShiftRow>(std::move(rows.front()));
}

std::int64_t Store::OpenShift(const std::string& openedAt, const std::string& totalsOpen) {
    const std::lock_guard lock(mutex_);
    Statement insert(*this, "INSERT INTO shifts (opened_at, totals_open) VALUES (?, ?)");
    insert.Bind(openedAt).Bind(totalsOpen);
    insert.Step();
    return sqlite3_last_insert_rowid(db_);
}

std::int64_t Store::CloseShift(std::int64_t id, const std::string& closedAt,
                               const std::string& report, const std::string& nextTotals) {
    std::int64_t next = 0;
    {
        const std::lock_guard lock(mutex_);
        // The report, its message for the head office and the next shift
        // commit together: a crash between them neither loses nor repeats
        // the message.
        WriteTransaction transaction(*this);
        Statement update(*this,
                         "UPDATE shifts SET closed_at = ?, report = ? WHERE id = ? AND "
                         "closed_at IS NULL");
        update.Bind(closedAt).Bind(report).Bind(id);
        update.Step();
        if (sqlite3_changes(db_) != 1) {
            throw std::runtime_error("database " + path_ + ": shift " + std::to_string(id) +
                                     " is not open");
        }
        if (shiftMessage_) {
            InsertMessage(shiftMessage_(ShiftLocked(id).value()), "shift_id", id);
        }
        Statement insert(*this, "INSERT INTO shifts (opened_at, totals_open) VALUES (?, ?)");
        insert.Bind(closedAt).Bind(nextTotals);
        insert.Step();
        next = sqlite3_last_insert_rowid(db_);
        transaction.Commit();
    }
    outboxVersion_.fetch_add(1);
    return next;
}

std::vector<ShiftRow> Store::Shifts(int limit) {
    const std::lock_guard lock(mutex_);
    Statement statement(*this, std::string(kShiftColumns) + "FROM shifts ORDER BY id DESC LIMIT ?");
    statement.Bind(std::int64_t{limit});
    return ShiftRows(statement);
}

std::optional<ShiftRow> Store::Shift(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    return ShiftLocked(id);
}

std::vector<SaleTotals> Store::SaleTotalsBetween(const std::string& from, const std::string& to) {
    const std::lock_guard lock(mutex_);
    Statement statement(*this,
                        std::string("SELECT channel, dispenser, grade_id, grade_name, count(*), "
                                    "sum(volume), sum(amount), sum(coalesce(metered_amount, "
                                    "amount)) FROM sales WHERE ") +
                            kRecorded +
                            " AND ended_at >= ? AND ended_at < ? "
                            "GROUP BY channel, dispenser, grade_id, grade_name "
                            "ORDER BY channel, dispenser, grade_id");
    statement.Bind(from).Bind(to);
    std::vector<SaleTotals> rows;
    while (statement.Step()) {
        SaleTotals row;
        row.channel = static_cast<int>(statement.Int(0));
        row.dispenser = static_cast<int>(statement.Int(1));
        if (!statement.IsNull(2)) {
            row.gradeId = static_cast<int>(statement.Int(2));
        }
        row.gradeName = statement.Text(3);
        row.sales = statement.Int(4);
        row.volume = statement.Real(5);
        row.amount = statement.Real(6);
        row.metered = statement.Real(7);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace vm30::forecourt
