// The sales store: one SQLite file in WAL mode with synchronous=FULL, so a
// record is on disk when a write returns. It holds the sales (each a row
// from its authorisation on, whose id is the sale's for good), the journal
// of deliveries under way (what a restarted service needs to complete
// them), the prices the POS has set and the answers kept for retried
// requests. The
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

#include "forecourt/EmergencyLatch.h"
#include "forecourt/Pump.h"

struct sqlite3;

namespace vm30::forecourt {

inline constexpr int kSchemaVersion = 6;

// A sale: created when the pump is authorised (or when a delivery started
// at the dispenser is first seen); once it has ended with fuel delivered it
// is the delivery's record (the older API calls it a transaction).
struct Transaction {
    std::int64_t id = 0;
    int channel = 0;
    int dispenser = 0;
    std::string startedAt;  // authorised, or first seen
    std::string endedAt;    // empty while under way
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
    // authorised | fuelling | payable | paid | cancelled (ended with nothing
    // delivered) | stopped (the same, ended by the emergency stop)
    std::string state = "payable";
    std::optional<std::string> paidAt;
    bool recovered = false;  // completed by a later run of the service
    bool prepaid = false;
    std::optional<double> refundDue;  // prepaid: the money not delivered
    std::optional<int> gradeId;
    std::string gradeName;
    bool emergencyStopped = false;  // ended while the emergency stop held
    bool startedAtDispenser = false;
    std::optional<std::string> lockedBy;  // a till, while its lock lasts
    std::optional<std::string> lockedUntil;
    std::optional<std::string> paidBy;
    std::optional<std::string> paymentRef;

    // Recorded: ended with something delivered.
    [[nodiscard]] bool Recorded() const { return state == "payable" || state == "paid"; }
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
    std::int64_t saleId = 0;  // set by the store when the entry is begun
    bool prepaid = false;
    std::string clientKey = {};  // the authorisation's Idempotency-Key, if any
    bool startedAtDispenser = false;
};

// What the POS asked of a sale when it authorised the pump.
struct SaleTerms {
    bool prepaid = false;   // the money preset was taken before the delivery
    std::string clientKey;  // the request's Idempotency-Key, if any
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

// One nozzle's price change as the log keeps it.
struct PriceChange {
    std::int64_t id = 0;
    std::string at;
    std::string source;  // the request that made it
    std::optional<int> gradeId;
    int channel = 0;
    int dispenser = 0;
    int nozzle = 0;
    int level = 0;
    double price = 0.0;
    std::string state;  // applied | pending | failed
    std::string message;
};

struct StoredGradePrice {
    int gradeId = 0;
    int level = 0;
    double price = 0.0;
};

// A shift: open until closed; its report, kept as the API shows it, once
// closed.
struct ShiftRow {
    std::int64_t id = 0;
    std::string openedAt;
    std::optional<std::string> closedAt;
    std::string totalsOpen;             // JSON: "channel/dispenser" -> the nozzles' counters
    std::optional<std::string> report;  // JSON
};

// The recorded sales of one pump and grade in a span of time.
struct SaleTotals {
    int channel = 0;
    int dispenser = 0;
    std::optional<int> gradeId;
    std::string gradeName;
    std::int64_t sales = 0;
    double volume = 0.0;
    double amount = 0.0;
    double metered = 0.0;  // the money the dispensers metered
};

struct TransactionQuery {
    std::optional<std::string> state;
    std::optional<std::string> since;  // ended at or after, normalised UTC text
    int limit = 100;
};

struct SaleQuery {
    std::optional<int> channel;
    std::optional<int> dispenser;
    std::vector<std::string> states;     // any of these; all when empty
    std::optional<std::string> from;     // authorised at or after, stored form
    std::optional<std::string> to;       // authorised before
    std::optional<std::int64_t> before;  // the cursor: ids below this one
    int limit = 100;
};

// A request's Idempotency-Key as the store found it.
enum class KeyClaim : std::uint8_t {
    New,         // first seen: claimed for this request, which may act
    Replay,      // answered before: the answer is given again
    OtherBody,   // the key came with another request
    InProgress,  // the first request with it is still being carried out
    Orphaned,    // its first request was cut off by a restart: claimed now
};

struct KeptAnswer {
    int status = 0;
    std::string body;
};

enum class ClearResult : std::uint8_t { Cleared, Unknown, AlreadyPaid };

// What a till's lock, unlock or payment came to.
enum class TillResult : std::uint8_t {
    Done,
    Unknown,     // no such sale
    NotPayable,  // under way, cancelled, or (for a lock) already paid
    AlreadyPaid,
    HeldByOther,  // another till's lock lasts
    NotLocked,    // unlock of a sale no till holds
};

// A message for the head office, waiting for the broker's acknowledgement.
struct OutboxMessage {
    std::int64_t seq = 0;  // the order it is sent in
    std::string topic;
    std::string payload;
};

struct OutboxStatus {
    std::int64_t queued = 0;                  // in the outbox
    std::int64_t waiting = 0;                 // sales ended while it was full, queued as it drains
    std::optional<std::int64_t> firstSaleId;  // the first sale for the head office
    std::optional<std::int64_t> lastSaleId;   // the highest id of a sale ended since, if any
    // Every sale from the first up to this one has ended and been
    // acknowledged by the broker (none of them is under way, in the outbox
    // or waiting for room); a sale under way holds it back until it ends.
    std::optional<std::int64_t> acknowledgedThrough;
    // The same for closed shifts and logged price changes: from the first
    // one queued for the head office (those stored before the outbox was
    // enabled were never sent) up to the highest whose message the broker
    // has acknowledged, with none of them still in the outbox. Every id in
    // between was queued: the ids are the rows' and rows are never deleted.
    struct Span {
        std::optional<std::int64_t> first;
        std::optional<std::int64_t> acknowledgedThrough;
    };
    Span shifts;
    Span changes;
};

// What the head office asks to have queued again.
struct OutboxIds {
    std::vector<std::int64_t> sales;
    std::vector<std::int64_t> shifts;
    std::vector<std::int64_t> changes;
};

// A price command held until its effective time.
struct ScheduledCommand {
    std::string id;
    std::string payload;
    std::string effectiveAt;  // normalised UTC text
};

// The message telling a sale: the topic and the payload.
using SaleMessage = std::function<std::pair<std::string, std::string>(const Transaction&)>;
// The message telling one logged price change (its id set), and a closed
// shift (with its report).
using PriceChangeMessage = std::function<std::pair<std::string, std::string>(const PriceChange&)>;
using ShiftMessage = std::function<std::pair<std::string, std::string>(const ShiftRow&)>;

// What the outbox is told besides sales; each may be empty.
struct OutboxMessages {
    SaleMessage sale;
    PriceChangeMessage priceChange;
    ShiftMessage shift;
};

// Prices stored in one SQLite transaction: the grades' prices, every
// nozzle's change logged (each told to the head office when the outbox is
// enabled), a message queued with them and a held command they carry out
// dropped.
struct PriceWrite {
    std::vector<StoredGradePrice> gradePrices;
    std::vector<PriceChange> changes;
    // Built from the changes as logged (ids set): a command's result.
    std::function<std::pair<std::string, std::string>(const std::vector<PriceChange>&)> message;
    std::optional<std::string> doneCommand;
};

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

    // The sale's row and the journal entry in one step; sets entry.saleId.
    void BeginDelivery(JournalEntry& entry);
    void MarkFlowSeen(int channel, int dispenser);
    // The sale under way at the dispenser is seen fuelling.
    void MarkFuelling(int channel, int dispenser);
    [[nodiscard]] std::vector<JournalEntry> Journal(int channel);
    // The sale payable with the record's figures, the journal entry out, in
    // one SQLite transaction. Returns the sale as stored.
    Transaction CompleteDelivery(Transaction record);
    // Nothing was delivered: the sale is cancelled (stopped, while the
    // emergency stop holds) and the journal entry goes.
    void DropDelivery(int channel, int dispenser);

    // Recorded sales only, as the older transaction list shows them.
    [[nodiscard]] std::vector<Transaction> List(const TransactionQuery& query);
    // Recorded sales, oldest first, ids above `after` (for resuming an
    // event stream).
    [[nodiscard]] std::vector<Transaction> After(std::int64_t after, int limit);
    [[nodiscard]] std::optional<Transaction> Get(std::int64_t id);
    // Newest first; at most query.limit + 1 rows, so a caller knows whether
    // there is a next page.
    [[nodiscard]] std::vector<Transaction> Sales(const SaleQuery& query);
    // The sale an authorisation with this Idempotency-Key created.
    [[nodiscard]] std::optional<Transaction> SaleOfKey(const std::string& key);
    ClearResult Clear(std::int64_t id, const std::string& paidAt, Transaction& out);

    // A payable sale reserved for one till until `until`; again by the same
    // till, the lock is extended.
    TillResult Lock(std::int64_t id, const std::string& pos, const std::string& now,
                    const std::string& until, Transaction& out);
    TillResult Unlock(std::int64_t id, const std::string& pos, const std::string& now,
                      Transaction& out);
    // Only the till holding the lock pays a locked sale; `pos` may be empty
    // for an unlocked one.
    TillResult Pay(std::int64_t id, const std::optional<std::string>& pos,
                   const std::optional<std::string>& paymentRef, const std::string& now,
                   Transaction& out);

    // Claims `key` for `request` (method, path and canonical body), first
    // forgetting keys claimed before `cutoff`; `run` names this run of the
    // service, so that a claim an earlier run left unanswered is told apart.
    KeyClaim ClaimKey(const std::string& key, const std::string& request, const std::string& now,
                      const std::string& cutoff, const std::string& run, KeptAnswer& answer);
    void KeepAnswer(const std::string& key, const KeptAnswer& answer);

    [[nodiscard]] std::optional<ShiftRow> CurrentShift();
    std::int64_t OpenShift(const std::string& openedAt, const std::string& totalsOpen);
    // The open shift `id` closed with its report, its message queued for
    // the head office (outbox enabled) and the next shift opened with
    // `nextTotals`, in one SQLite transaction; returns the next shift's id.
    // Throws, storing nothing, when `id` is not the open shift.
    std::int64_t CloseShift(std::int64_t id, const std::string& closedAt, const std::string& report,
                            const std::string& nextTotals);
    [[nodiscard]] std::vector<ShiftRow> Shifts(int limit);
    [[nodiscard]] std::optional<ShiftRow> Shift(std::int64_t id);
    // Sales recorded (ended) at or after `from` and before `to`.
    [[nodiscard]] std::vector<SaleTotals> SaleTotalsBetween(const std::string& from,
                                                            const std::string& to);

    // Told of every change of a sale's state or lock, after the write, on
    // the thread that made it. Set before any sale changes.
    void OnSaleChanged(std::function<void(const Transaction&)> observer);
    // Sales that end while it holds are marked as ended by the emergency stop.
    void WatchLatch(const EmergencyLatch* latch) { latch_ = latch; }
    // The digits of money after the point, for refunds.
    void SetMoneyDecimals(int decimals) { moneyDecimals_ = decimals; }

    void SavePrice(const StoredPrice& price);
    void SavePriceLevel(const StoredPriceLevel& level);
    [[nodiscard]] std::vector<StoredPrice> Prices();
    [[nodiscard]] std::vector<StoredPriceLevel> PriceLevels();
    void SaveGradePrice(const StoredGradePrice& price);
    [[nodiscard]] std::vector<StoredGradePrice> GradePrices();
    void LogPriceChanges(const std::vector<PriceChange>& changes);
    // Returns the changes as logged, their ids set.
    std::vector<PriceChange> StorePrices(const PriceWrite& write);
    // Newest first; of one grade when given.
    [[nodiscard]] std::vector<PriceChange> PriceChanges(std::optional<int> gradeId, int limit);

    // The head office's outbox. Once enabled, every sale that ends
    // (recorded, cancelled or stopped) is queued in the same SQLite
    // transaction that ends it, in the order sales end, while the outbox
    // holds fewer than `limit` sales; beyond that they wait, and are queued
    // in that order as the outbox drains (OutboxBackfill), never dropped.
    // Price changes and closed shifts are queued likewise, in the
    // transaction that stores them, when their message is given.
    void EnableOutbox(SaleMessage message, std::int64_t limit);
    void EnableOutbox(OutboxMessages messages, std::int64_t limit);
    // Oldest first, after `seq`.
    [[nodiscard]] std::vector<OutboxMessage> OutboxAfter(std::int64_t seq, int limit);
    void OutboxRemove(const std::vector<std::int64_t>& seqs);
    // A message that is not a sale (a command's result); not limited.
    void OutboxQueue(const std::string& topic, const std::string& payload);
    // Queues these sales again (the head office lacks them); ids that are
    // not ended sales for the head office are skipped. Returns how many.
    std::size_t OutboxRequeue(const std::vector<std::int64_t>& saleIds);
    // The same for sales, closed shifts and price changes at once, each
    // built as when it was first queued; ids never queued are skipped.
    std::size_t OutboxRequeue(const OutboxIds& ids);
    // Queues sales that ended while the outbox was full, as far as it has
    // room.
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

    // A prepared statement, and a write transaction; for the store's own
    // units.
    class Statement;
    class WriteTransaction;

private:
    void Execute(const char* sql);
    void Migrate();
    [[noreturn]] void Fail(const std::string& what) const;
    std::vector<Transaction> Select(Statement& statement);
    std::optional<Transaction> GetLocked(std::int64_t id);
    void Changed(std::int64_t id);
    // A till's change of one sale, under the lock and in one write
    // transaction: `refuse` (the sale as it stands) says why it may not
    // change, if it may not; `change` writes it. `out` gets the sale after.
    template <typename Refuse, typename Change>
    TillResult TillChange(std::int64_t id, Transaction& out, Refuse refuse, Change change);
    // Under the lock, in the transaction that ends the sale: its message
    // into the outbox, or behind those waiting for room.
    void QueueEnded(std::int64_t id);
    void QueueSale(const Transaction& record);
    void InsertSaleMessage(const Transaction& record);
    // `idColumn` (shift_id or change_id) names what the message tells.
    void InsertMessage(const std::pair<std::string, std::string>& message,
                       const char* idColumn = nullptr, std::int64_t id = 0);
    // The sale of the pump's journal entry, if it has one naming a sale.
    std::optional<std::int64_t> JournalSaleLocked(int channel, int dispenser);
    std::optional<ShiftRow> ShiftLocked(std::int64_t id);
    std::optional<PriceChange> PriceChangeLocked(std::int64_t id);
    // From the first id kept under `firstKey` up to the one before the
    // lowest `idColumn` in the outbox, or the highest of `rows` when none is.
    OutboxStatus::Span Acknowledged(const char* firstKey, const char* rows, const char* idColumn);
    std::int64_t QueuedSales();
    std::optional<std::int64_t> StateNumber(const char* key);
    void SetStateNumber(const char* key, std::optional<std::int64_t> value);

    std::string path_;
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    std::function<void(const Transaction&)> saleObserver_;
    const EmergencyLatch* latch_ = nullptr;
    int moneyDecimals_ = 2;
    SaleMessage saleMessage_;  // set once, before the pollers start
    PriceChangeMessage priceChangeMessage_;
    ShiftMessage shiftMessage_;
    std::int64_t outboxLimit_ = 0;
    std::atomic<std::uint64_t> outboxVersion_{0};
};

}  // namespace vm30::forecourt
