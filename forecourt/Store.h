// The transaction store: one SQLite file in WAL mode with synchronous=FULL,
// so a record is on disk when a write returns. It holds the finished
// transactions, the journal of deliveries under way (what a restarted
// service needs to complete them) and the prices the POS has set. The
// schema carries its version (PRAGMA user_version) and is migrated forward
// on open.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "forecourt/Pump.h"

struct sqlite3;

namespace vm30::forecourt {

inline constexpr int kSchemaVersion = 4;

struct Transaction {
    std::int64_t id = 0;
    int channel = 0;
    int dispenser = 0;
    std::string startedAt;
    std::string endedAt;
    std::optional<Preset> preset;
    double volume = 0.0;
    double amount = 0.0;
    std::optional<double> unitPrice;
    // What the dispenser metered; differs from `amount` where a money
    // preset's tolerance made the amount the preset itself.
    std::optional<double> meteredAmount;
    std::optional<int> nozzle;
    std::vector<NozzleTotals> totalsBefore;
    std::vector<NozzleTotals> totalsAfter;
    std::string state = "open";  // open | paid
    std::optional<std::string> paidAt;
    bool recovered = false;  // completed by a later run of the service
};

// A nozzle's unit price at the level in force.
struct NozzlePrice {
    int nozzle = 0;
    double price = 0.0;
};

// A delivery the service has authorised and not yet recorded.
struct JournalEntry {
    int channel = 0;
    int dispenser = 0;
    std::string startedAt;
    std::optional<Preset> preset;
    std::vector<NozzleTotals> totalsBefore;
    // The start reached the dispenser, or it was seen delivering: the
    // readout is this delivery's.
    bool flowSeen = false;
    std::vector<NozzlePrice> unitPrices;  // in force when the delivery started
    // The readout before the start went out (the last delivery's figures):
    // a different readout later is this delivery's own.
    std::optional<std::pair<double, double>> readoutBefore;  // volume, money
};

struct StoredPrice {
    int channel = 0;
    int dispenser = 0;
    int nozzle = 0;
    int level = 0;
    double price = 0.0;
};

struct StoredPriceLevel {
    int channel = 0;
    int dispenser = 0;
    int level = 0;
};

struct TransactionQuery {
    std::optional<std::string> state;
    std::optional<std::string> since;  // ended at or after, normalised UTC text
    int limit = 100;
};

enum class ClearResult : std::uint8_t { Cleared, Unknown, AlreadyPaid };

// A message for the head office, waiting for the broker's acknowledgement.
struct OutboxMessage {
    std::int64_t seq = 0;  // the order it is sent in
    std::string topic;
    std::string payload;
};

struct OutboxStatus {
    std::int64_t queued = 0;                  // in the outbox
    std::int64_t waiting = 0;                 // sales stored while it was full, queued as it drains
    std::optional<std::int64_t> firstSaleId;  // the first sale for the head office
    std::optional<std::int64_t> lastSaleId;   // the last sale stored, if any since
    // Every sale from the first up to this one has been acknowledged by
    // the broker (none of them is in the outbox or waiting for room).
    std::optional<std::int64_t> acknowledgedThrough;
};

// A price command held until its effective time.
struct ScheduledCommand {
    std::string id;
    std::string payload;
    std::string effectiveAt;  // normalised UTC text
};

// The message telling a sale: the topic and the payload.
using SaleMessage = std::function<std::pair<std::string, std::string>(const Transaction&)>;

class Store {
public:
    // Opens or creates the file and migrates it; throws std::runtime_error
    // with one line (the file and SQLite's reason), also for a file written
    // by a newer version of the service.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    Store(Store&&) = delete;
    Store& operator=(Store&&) = delete;

    [[nodiscard]] int SchemaVersion();

    void BeginDelivery(const JournalEntry& entry);
    void MarkFlowSeen(int channel, int dispenser);
    [[nodiscard]] std::vector<JournalEntry> Journal(int channel);
    // The record in, the journal entry out, in one SQLite transaction.
    // Returns the record with its id.
    Transaction CompleteDelivery(Transaction record);
    void DropDelivery(int channel, int dispenser);

    [[nodiscard]] std::vector<Transaction> List(const TransactionQuery& query);
    // Oldest first, ids above `after` (for resuming an event stream).
    [[nodiscard]] std::vector<Transaction> After(std::int64_t after, int limit);
    [[nodiscard]] std::optional<Transaction> Get(std::int64_t id);
    ClearResult Clear(std::int64_t id, const std::string& paidAt, Transaction& out);

    void SavePrice(const StoredPrice& price);
    void SavePriceLevel(const StoredPriceLevel& level);
    [[nodiscard]] std::vector<StoredPrice> Prices();
    [[nodiscard]] std::vector<StoredPriceLevel> PriceLevels();

    // The head office's outbox. Once enabled, every sale stored is queued in
    // the same SQLite transaction that stores it, while the outbox holds
    // fewer than `limit` sales; beyond that the sales are only stored, and
    // queued in order as the outbox drains (OutboxBackfill), never dropped.
    void EnableOutbox(SaleMessage message, std::int64_t limit);
    // Oldest first, after `seq`.
    [[nodiscard]] std::vector<OutboxMessage> OutboxAfter(std::int64_t seq, int limit);
    void OutboxRemove(const std::vector<std::int64_t>& seqs);
    // A message that is not a sale (a command's result); not limited.
    void OutboxQueue(const std::string& topic, const std::string& payload);
    // Queues these sales again (the head office lacks them); ids that are
    // not sales for the head office are skipped. Returns how many.
    std::size_t OutboxRequeue(const std::vector<std::int64_t>& saleIds);
    // Queues sales stored while the outbox was full, as far as it has room.
    std::size_t OutboxBackfill();
    [[nodiscard]] OutboxStatus Outbox();
    // Grows with every message queued, so that a sender knows to look.
    [[nodiscard]] std::uint64_t OutboxVersion() const { return outboxVersion_.load(); }

    void SaveScheduledCommand(const ScheduledCommand& command);
    [[nodiscard]] std::vector<ScheduledCommand> ScheduledCommands();
    void DropScheduledCommand(const std::string& id);

    // The emergency stop's latch: set until released, across restarts.
    [[nodiscard]] bool EmergencyLatched();
    void SetEmergencyLatched(bool latched);

private:
    class Statement;
    void Execute(const char* sql);
    void Migrate();
    [[noreturn]] void Fail(const std::string& what) const;
    std::vector<Transaction> Select(Statement& statement);
    void QueueSale(const Transaction& record);  // under the lock, in a transaction
    std::int64_t QueuedSales();
    std::optional<std::int64_t> StateNumber(const char* key);
    void SetStateNumber(const char* key, std::optional<std::int64_t> value);

    std::string path_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    SaleMessage saleMessage_;  // set once, before the pollers start
    std::int64_t outboxLimit_ = 0;
    std::atomic<std::uint64_t> outboxVersion_{0};
};

}  // namespace vm30::forecourt
