// The store's outbox for the head office and its held price commands.
#include <algorithm>
#include <chrono>

#include "forecourt/StoreStatement.h"
#include "forecourt/Text.h"

namespace vm30::forecourt {

using store::kTransactionColumns;

namespace {

constexpr const char* kFirstSale = "fleet_first_sale_id";
// The first sale stored while the outbox was full; absent when none waits.
constexpr const char* kWaitingFrom = "fleet_waiting_from";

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
    const std::lock_guard lock(mutex_);
    saleMessage_ = std::move(message);
    outboxLimit_ = limit;
    if (!StateNumber(kFirstSale)) {
        // The head office gets the sales from here on.
        Statement next(*this, "SELECT coalesce(max(id), 0) + 1 FROM transactions");
        next.Step();
        SetStateNumber(kFirstSale, next.Int(0));
    }
}

void Store::QueueSale(const Transaction& record) {
    if (StateNumber(kWaitingFrom)) {
        return;  // earlier sales wait for room: this one goes after them
    }
    if (QueuedSales() >= outboxLimit_) {
        SetStateNumber(kWaitingFrom, record.id);
        return;
    }
    const auto [topic, payload] = saleMessage_(record);
    Statement insert(*this,
                     "INSERT INTO fleet_outbox (topic, payload, sale_id, queued_at) "
                     "VALUES (?, ?, ?, ?)");
    insert.Bind(topic).Bind(payload).Bind(record.id).Bind(Now());
    insert.Step();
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
    Execute("BEGIN IMMEDIATE");
    try {
        for (const auto seq : seqs) {
            Statement drop(*this, "DELETE FROM fleet_outbox WHERE seq = ?");
            drop.Bind(seq);
            drop.Step();
        }
        Execute("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void Store::OutboxQueue(const std::string& topic, const std::string& payload) {
    {
        const std::lock_guard lock(mutex_);
        Statement insert(*this,
                         "INSERT INTO fleet_outbox (topic, payload, sale_id, queued_at) "
                         "VALUES (?, ?, NULL, ?)");
        insert.Bind(topic).Bind(payload).Bind(Now());
        insert.Step();
    }
    outboxVersion_.fetch_add(1);
}

std::size_t Store::OutboxRequeue(const std::vector<std::int64_t>& saleIds) {
    std::size_t queued = 0;
    {
        const std::lock_guard lock(mutex_);
        if (!saleMessage_) {
            return 0;
        }
        const auto first = StateNumber(kFirstSale).value_or(1);
        const auto waiting = StateNumber(kWaitingFrom);
        Execute("BEGIN IMMEDIATE");
        try {
            for (const auto id : saleIds) {
                // A sale still waiting for room is sent in its turn anyway.
                if (id < first || (waiting && id >= *waiting)) {
                    continue;
                }
                Statement select(*this, std::string("SELECT ") + kTransactionColumns +
                                            " FROM transactions WHERE id = ?");
                select.Bind(id);
                const auto rows = Select(select);
                if (rows.empty()) {
                    continue;
                }
                const auto [topic, payload] = saleMessage_(rows.front());
                Statement insert(*this,
                                 "INSERT INTO fleet_outbox (topic, payload, sale_id, queued_at) "
                                 "VALUES (?, ?, ?, ?)");
                insert.Bind(topic).Bind(payload).Bind(id).Bind(Now());
                insert.Step();
                ++queued;
            }
            Execute("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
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
        const auto waiting = StateNumber(kWaitingFrom);
        if (!saleMessage_ || !waiting) {
            return 0;
        }
        const std::int64_t room = outboxLimit_ - QueuedSales();
        if (room <= 0) {
            return 0;
        }
        Execute("BEGIN IMMEDIATE");
        try {
            Statement select(*this, std::string("SELECT ") + kTransactionColumns +
                                        " FROM transactions WHERE id >= ? ORDER BY id LIMIT ?");
            select.Bind(*waiting).Bind(room);
            const auto rows = Select(select);
            for (const auto& record : rows) {
                const auto [topic, payload] = saleMessage_(record);
                Statement insert(*this,
                                 "INSERT INTO fleet_outbox (topic, payload, sale_id, queued_at) "
                                 "VALUES (?, ?, ?, ?)");
                insert.Bind(topic).Bind(payload).Bind(record.id).Bind(Now());
                insert.Step();
            }
            queued = rows.size();
            // Caught up when fewer were left than there was room for.
            SetStateNumber(kWaitingFrom, static_cast<std::int64_t>(rows.size()) < room
                                             ? std::nullopt
                                             : std::optional<std::int64_t>(rows.back().id + 1));
            Execute("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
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
    status.firstSaleId = StateNumber(kFirstSale);
    Statement last(*this, "SELECT max(id) FROM transactions");
    if (last.Step() && !last.IsNull(0) &&
        (!status.firstSaleId || last.Int(0) >= *status.firstSaleId)) {
        status.lastSaleId = last.Int(0);
    }
    std::optional<std::int64_t> through = status.lastSaleId;
    if (const auto waiting = StateNumber(kWaitingFrom); waiting && status.lastSaleId) {
        status.waiting = *status.lastSaleId - *waiting + 1;
        through = *waiting - 1;
    }
    Statement oldest(*this, "SELECT min(sale_id) FROM fleet_outbox");
    if (through && oldest.Step() && !oldest.IsNull(0)) {
        through = std::min(*through, oldest.Int(0) - 1);
    }
    if (through && status.firstSaleId && *through >= *status.firstSaleId) {
        status.acknowledgedThrough = through;
    }
    return status;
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
