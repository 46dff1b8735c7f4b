// The store's outbox for the head office and its held price commands.
#include <chrono>

#include "forecourt/StoreStatement.h"
#include "forecourt/Text.h"

namespace vm30::forecourt {

using store::kTransactionColumns;

namespace {

constexpr const char* kFirstSale = "fleet_first_sale_id";
constexpr const char* kFirstShift = "fleet_first_shift_id";
constexpr const char* kFirstChange = "fleet_first_change_id";

std::string Now() { return FormatTimeMs(std::chrono::system_clock::now()); }

}  // namespace

std::optional<std::int64_t> Store::StateNumber(const char* key) {
    Statement statement(*this, "SELECT value FROM service_state WHERE key = ?");
    statement.Bind(std::string(key));
    if (!statement.Step()) {
        return std::nullopt;
    }
    return std::stoll(statement.Text(0));
}

void Store::SetStateNumber(const char* key, std::optional<std::int64_t> value) {
    if (!value) {
        Statement drop(*this, "DELETE FROM service_state WHERE key = ?");
        drop.Bind(std::string(key));
        drop.Step();
        return;
    }
    Statement set(*this, "INSERT OR REPLACE INTO service_state (key, value) VALUES (?, ?)");
    set.Bind(std::string(key)).Bind(std::to_string(*value));
    set.Step();
}

std::int64_t Store::QueuedSales() {
    Statement count(*this, "SELECT count(*) FROM fleet_outbox WHERE sale_id IS NOT NULL");
    return count.Step() ? count.Int(0) : 0;
}

void Store::EnableOutbox(SaleMessage message, std::int64_t limit) {
    EnableOutbox(OutboxMessages{std::move(message), {}, {}}, limit);
}

void Store::EnableOutbox(OutboxMessages messages, std::int64_t limit) {
    const std::lock_guard lock(mutex_);
    saleMessage_ = std::move(messages.sale);
    priceChangeMessage_ = std::move(messages.priceChange);
    shiftMessage_ = std::move(messages.shift);
    outboxLimit_ = limit;
    if (!StateNumber(kFirstSale)) {
        // The head office gets the sales from here on.
        Statement next(*this, "SELECT coalesce(max(id), 0) + 1 FROM sales");
        next.Step();
        SetStateNumber(kFirstSale, next.Int(0));
    }
    // Shifts from the open one on (it is queued when it closes) and price
    // changes from the next: those before were never queued.
    if (!StateNumber(kFirstShift)) {
        Statement next(*this,
                       "SELECT coalesce((SELECT min(id) FROM shifts WHERE closed_at IS NULL), "
                       "(SELECT max(id) + 1 FROM shifts), 1)");
        next.Step();
        SetStateNumber(kFirstShift, next.Int(0));
    }
    if (!StateNumber(kFirstChange)) {
        Statement next(*this, "SELECT coalesce(max(id), 0) + 1 FROM price_changes");
        next.Step();
        SetStateNumber(kFirstChange, next.Int(0));
    }
}

void Store::QueueEnded(std::int64_t id) {
    if (!saleMessage_) {
        return;
    }
    if (const auto stored = GetLocked(id)) {
        QueueSale(*stored);
    }
}

void Store::InsertSaleMessage(const Transaction& record) {
    const auto [topic, payload] = saleMessage_(record);
    Statement insert(*this,
                     "INSERT INTO fleet_outbox (topic, payload, sale_id, queued_at) "
                     "VALUES (?, ?, ?, ?)");
    insert.Bind(topic).Bind(payload).Bind(record.id).Bind(Now());
    insert.Step();
}

void Store::InsertMessage(const std::pair<std::string, std::string>& message, const char* idColumn,
                          std::int64_t id) {
    Statement insert(*this, std::string("INSERT INTO fleet_outbox (topic, payload, queued_at") +
                                (idColumn != nullptr ? std::string(", ") + idColumn : "") +
                                ") VALUES (?, ?, ?" + (idColumn != nullptr ? ", ?" : "") + ")");
    insert.Bind(message.first).Bind(message.second).Bind(Now());
    if (idColumn != nullptr) {
        insert.Bind(id);
    }
    insert.Step();
}

void Store::QueueSale(const Transaction& record) {
    Statement waiting(*this, "SELECT 1 FROM fleet_waiting LIMIT 1");
    // Behind sales that wait for room, this one waits too: the outbox keeps
    // the order in which sales ended.
    if (waiting.Step() || QueuedSales() >= outboxLimit_) {
        Statement wait(*this, "INSERT OR IGNORE INTO fleet_waiting (sale_id) VALUES (?)");
        wait.Bind(record.id);
        wait.Step();
    } else {
        InsertSaleMessage(record);
    }
    outboxVersion_.fetch_add(1);
}

std::vector<OutboxMessage> Store::OutboxAfter(std::int64_t seq, int limit) {
    const std::lock_guard lock(mutex_);
    Statement select(*this,
                     "SELECT seq, topic, payload FROM fleet_outbox WHERE seq > ? "
                     "ORDER BY seq LIMIT ?");
    select.Bind(seq).Bind(std::int64_t{limit});
    std::vector<OutboxMessage> rows;
    while (select.Step()) {
        rows.push_back({select.Int(0), select.Text(1), select.Text(2)});
    }
    return rows;
}

void Store::OutboxRemove(const std::vector<std::int64_t>& seqs) {
    if (seqs.empty()) {
        return;
    }
    const std::lock_guard lock(mutex_);
    WriteTransaction transaction(*this);
    for (const auto seq : seqs) {
        Statement drop(*this, "DELETE FROM fleet_outbox WHERE seq = ?");
        drop.Bind(seq);
        drop.Step();
    }
    transaction.Commit();
}

void Store::OutboxQueue(const std::string& topic, const std::string& payload) {
    {
        const std::lock_guard lock(mutex_);
        InsertMessage({topic, payload});
    }
    outboxVersion_.fetch_add(1);
}

std::size_t Store::OutboxRequeue(const std::vector<std::int64_t>& saleIds) {
    return OutboxRequeue(OutboxIds{saleIds, {}, {}});
}

std::size_t Store::OutboxRequeue(const OutboxIds& ids) {
    std::size_t queued = 0;
    {
        const std::lock_guard lock(mutex_);
        WriteTransaction transaction(*this);
        const auto firstSale = StateNumber(kFirstSale).value_or(1);
        for (const auto id : saleMessage_ ? ids.sales : std::vector<std::int64_t>{}) {
            // A sale still waiting for room is sent in its turn anyway;
            // one under way has nothing to send yet.
            Statement select(*this, std::string("SELECT ") + kTransactionColumns +
                                        " FROM sales WHERE id = ? AND id >= ? AND "
                                        "ended_at IS NOT NULL AND id NOT IN "
                                        "(SELECT sale_id FROM fleet_waiting)");
            select.Bind(id).Bind(firstSale);
            const auto rows = Select(select);
            if (rows.empty()) {
                continue;
            }
            InsertSaleMessage(rows.front());
            ++queued;
        }
        const auto firstShift = StateNumber(kFirstShift).value_or(1);
        for (const auto id : shiftMessage_ ? ids.shifts : std::vector<std::int64_t>{}) {
            // The open shift has no report yet: it is sent when it closes.
            const auto shift = id >= firstShift ? ShiftLocked(id) : std::nullopt;
            if (shift && shift->closedAt) {
                InsertMessage(shiftMessage_(*shift), "shift_id", id);
                ++queued;
            }
        }
        const auto firstChange = StateNumber(kFirstChange).value_or(1);
        for (const auto id : priceChangeMessage_ ? ids.changes : std::vector<std::int64_t>{}) {
            if (const auto change = id >= firstChange ? PriceChangeLocked(id) : std::nullopt) {
                InsertMessage(priceChangeMessage_(*change), "change_id", id);
                ++queued;
            }
        }
        transaction.Commit();
    }
    if (queued > 0) {
        outboxVersion_.fetch_add(1);
    }
    return queued;
}

std::size_t Store::OutboxBackfill() {
    std::size_t queued = 0;
    {
        const std::lock_guard lock(mutex_);
        if (!saleMessage_) {
            return 0;
        }
        const std::int64_t room = outboxLimit_ - QueuedSales();
        if (room <= 0) {
            return 0;
        }
        WriteTransaction transaction(*this);
        // In the order the sales ended.
        Statement select(*this, "SELECT seq, sale_id FROM fleet_waiting ORDER BY seq LIMIT ?");
        select.Bind(room);
        std::vector<std::pair<std::int64_t, std::int64_t>> waiting;
        while (select.Step()) {
            waiting.emplace_back(select.Int(0), select.Int(1));
        }
        for (const auto& [seq, id] : waiting) {
            if (const auto record = GetLocked(id)) {
                InsertSaleMessage(*record);
                ++queued;
            }
            Statement drop(*this, "DELETE FROM fleet_waiting WHERE seq = ?");
            drop.Bind(seq);
            drop.Step();
        }
        transaction.Commit();
    }
    if (queued > 0) {
        outboxVersion_.fetch_add(1);
    }
    return queued;
}

OutboxStatus Store::Outbox() {
    const std::lock_guard lock(mutex_);
    OutboxStatus status;
    {
        Statement count(*this, "SELECT count(*) FROM fleet_outbox");
        status.queued = count.Step() ? count.Int(0) : 0;
    }
    {
        Statement count(*this, "SELECT count(*) FROM fleet_waiting");
        status.waiting = count.Step() ? count.Int(0) : 0;
    }
    status.firstSaleId = StateNumber(kFirstSale);
    const std::int64_t first = status.firstSaleId.value_or(1);
    Statement last(*this, "SELECT max(id) FROM sales WHERE id >= ? AND ended_at IS NOT NULL");
    last.Bind(first);
    if (last.Step() && !last.IsNull(0)) {
        status.lastSaleId = last.Int(0);
    }
    // The first sale whose message has not gone: under way, in the outbox
    // or waiting for room. Every sale before it has been acknowledged.
    Statement held(*this,
                   "SELECT min(id) FROM (SELECT min(id) AS id FROM sales WHERE id >= ?1 AND "
                   "ended_at IS NULL UNION ALL SELECT min(sale_id) FROM fleet_outbox "
                   "WHERE sale_id >= ?1 UNION ALL SELECT min(sale_id) FROM fleet_waiting)");
    held.Bind(first);
    std::optional<std::int64_t> through = status.lastSaleId;
    if (held.Step() && !held.IsNull(0)) {
        through = held.Int(0) - 1;
    }
    if (through && *through >= first) {
        status.acknowledgedThrough = through;
    }
    status.shifts = Acknowledged(kFirstShift, "shifts WHERE closed_at IS NOT NULL", "shift_id");
    status.changes = Acknowledged(kFirstChange, "price_changes WHERE 1", "change_id");
    return status;
}

OutboxStatus::Span Store::Acknowledged(const char* firstKey, const char* rows,
                                       const char* idColumn) {
    OutboxStatus::Span span;
    span.first = StateNumber(firstKey);
    if (!span.first) {
        return span;
    }
    // Below the first still in the outbox, or the highest stored when none is.
    Statement through(*this, std::string("SELECT coalesce((SELECT min(") + idColumn +
                                 ") FROM fleet_outbox WHERE " + idColumn +
                                 " >= ?1) - 1, (SELECT max(id) FROM " + rows + " AND id >= ?1))");
    through.Bind(*span.first);
    if (through.Step() && !through.IsNull(0) && through.Int(0) >= *span.first) {
        span.acknowledgedThrough = through.Int(0);
    }
    return span;
}

void Store::SaveScheduledCommand(const ScheduledCommand& command) {
    const std::lock_guard lock(mutex_);
    Statement insert(*this,
                     "INSERT OR REPLACE INTO fleet_commands (command_id, payload, effective_at) "
                     "VALUES (?, ?, ?)");
    insert.Bind(command.id).Bind(command.payload).Bind(command.effectiveAt);
    insert.Step();
}

std::vector<ScheduledCommand> Store::ScheduledCommands() {
    const std::lock_guard lock(mutex_);
    Statement select(*this,
                     "SELECT command_id, payload, effective_at FROM fleet_commands "
                     "ORDER BY effective_at");
    std::vector<ScheduledCommand> commands;
    while (select.Step()) {
        commands.push_back({select.Text(0), select.Text(1), select.Text(2)});
    }
    return commands;
}

void Store::DropScheduledCommand(const std::string& id) {
    const std::lock_guard lock(mutex_);
    Statement drop(*this, "DELETE FROM fleet_commands WHERE command_id = ?");
    drop.Bind(id);
    drop.Step();
}

}  // namespace vm30::forecourt
