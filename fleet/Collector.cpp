// The collector's two threads: the broker link, and the writer into
// PostgreSQL with the check that asks stations to send lost messages again.
#include "fleet/Collector.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "fleet/Pg.h"

namespace vm30::fleet {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

void Say(const std::string& line) { std::cerr << "vm30-fleet: " << line << std::endl; }

struct Inbound {
    std::string topic;
    std::string payload;
};

struct Outbound {
    std::string topic;
    std::string payload;
};

// What a station reports acknowledged by the broker, per kind of message,
// to be found in PostgreSQL: sales, closed shifts, price changes.
struct Kind {
    const char* first;    // the status's first id
    const char* through;  // and the last acknowledged
    const char* table;
    const char* id;        // the table's id column
    const char* verified;  // stations' column: checked through this id
    const char* asked;     // the resend command's list
    const char* noun;
};

constexpr Kind kKinds[] = {
    {"first_sale_id", "acknowledged_through", "sales", "sale_id", "verified_through", "sale_ids",
     "sale(s)"},
    {"first_shift_id", "shifts_acknowledged_through", "shifts", "shift_id",
     "shifts_verified_through", "shift_ids", "shift(s)"},
    {"first_change_id", "changes_acknowledged_through", "price_changes", "change_id",
     "changes_verified_through", "change_ids", "price change(s)"},
};

// A station's spans, to be compared with what PostgreSQL holds.
struct Reconcile {
    std::array<std::optional<std::pair<std::int64_t, std::int64_t>>, std::size(kKinds)> spans;
    Clock::time_point due;
};

class Queue {
public:
    explicit Queue(std::size_t limit) : limit_(limit) {}
    // Waits while full: the broker keeps what the collector cannot take.
    void Push(Inbound message, const std::atomic<bool>& stop) {
        std::unique_lock lock(mutex_);
        roomy_.wait_for(lock, std::chrono::seconds(1), [&] { return items_.size() < limit_; });
        while (items_.size() >= limit_ && !stop.load()) {
            roomy_.wait_for(lock, std::chrono::milliseconds(100));
        }
        items_.push_back(std::move(message));
        ready_.notify_one();
    }
    std::vector<Inbound> Take(std::size_t most, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, wait, [&] { return !items_.empty(); });
        std::vector<Inbound> batch;
        while (!items_.empty() && batch.size() < most) {
            batch.push_back(std::move(items_.front()));
            items_.pop_front();
        }
        roomy_.notify_all();
        return batch;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable roomy_;
    std::deque<Inbound> items_;
    std::size_t limit_;
};

int StatusRank(const std::string& status) {
    // A later result of one command never goes back to an earlier stage.
    if (status == "scheduled") {
        return 1;
    }
    if (status == "pending") {
        return 2;
    }
    return 3;  // applied, refused, failed: final
}

std::optional<std::string> Text(const json& j, const char* key) {
    const auto found = j.find(key);
    if (found == j.end() || found->is_null()) {
        return std::nullopt;
    }
    return found->is_string() ? found->get<std::string>() : found->dump();
}

std::string Required(const json& j, const char* key) {
    auto value = Text(j, key);
    if (!value) {
        throw std::runtime_error(std::string("no ") + key);
    }
    return *value;
}

class Writer {
public:
    Writer(const CollectorOptions& options, Queue& queue, const std::atomic<bool>& stop)
        : options_(options), queue_(queue), stop_(stop) {}

    // Connects and migrates; retries until PostgreSQL answers.
    void Open() {
        while (!stop_.load()) {
            try {
                db_ = std::make_unique<PgConnection>(options_.conninfo);
                MigrateHeadOffice(*db_);
                return;
            } catch (const std::exception& error) {
                const std::string what = error.what();
                if (what.find("newer than this collector") != std::string::npos) {
                    throw;
                }
                db_.reset();
                Say(what + "; trying again");
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        }
    }

    void Run() {
        std::vector<Inbound> batch;
        while (!stop_.load()) {
            if (batch.empty()) {
                batch = queue_.Take(options_.batch, std::chrono::milliseconds(200));
            }
            try {
                if (!db_ || !db_->Ok()) {
                    db_.reset();
                    db_ = std::make_unique<PgConnection>(options_.conninfo);
                    Say("PostgreSQL connected");
                }
                if (!batch.empty()) {
                    Write(batch);
                    batch.clear();
                }
                CheckStations();
            } catch (const std::exception& error) {
                // The batch stays and is written again once PostgreSQL is back.
                Say(std::string(error.what()) + "; trying again");
                db_.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        }
    }

    // Commands to publish (resend requests), taken by the broker thread.
    std::vector<Outbound> TakeOutbound() {
        const std::lock_guard lock(outMutex_);
        std::vector<Outbound> out;
        out.swap(outbound_);
        return out;
    }

private:
    struct SaleColumns {
        std::vector<PgValue> station, saleId, state, channel, dispenser, nozzle, grade, volume,
            amount, unitPrice, metered, started, ended, stored, recovered;
    };

    // A message naming another station than its topic's is not stored.
    static void Own(const std::string& station, const json& j) {
        if (Required(j, "station") != station) {
            throw std::runtime_error("names station " + Required(j, "station"));
        }
    }

    static std::vector<PgValue> ShiftRow(const std::string& station, const json& j) {
        Own(station, j);
        const auto& report = j.at("report");
        if (!report.is_object()) {
            throw std::runtime_error("a report that is not an object");
        }
        return {station,
                Required(j, "shift_id"),
                Required(j, "opened_at"),
                Required(j, "closed_at"),
                Required(j, "sales"),
                Required(j, "volume"),
                Required(j, "amount"),
                report.dump(),
                Required(j, "queued_at")};
    }

    static std::vector<PgValue> PriceChangeRow(const std::string& station, const json& j) {
        Own(station, j);
        const auto& pump = j.at("pump");
        return {station,
                Required(j, "change_id"),
                Required(j, "at"),
                Required(j, "source"),
                Text(j, "grade_id"),
                Text(j, "grade"),
                Required(pump, "channel"),
                Required(pump, "dispenser"),
                Required(j, "nozzle"),
                Required(j, "level"),
                Required(j, "price"),
                Required(j, "state"),
                Text(j, "message"),
                Required(j, "queued_at")};
    }

    void AddSale(const std::string& station, const json& j, SaleColumns& c) {
        if (Required(j, "station") != station) {
            throw std::runtime_error("names station " + Required(j, "station"));
        }
        const auto& pump = j.at("pump");
        c.station.emplace_back(station);
        c.saleId.emplace_back(Required(j, "sale_id"));
        // The first version told only recorded sales, and told them payable.
        c.state.emplace_back(Text(j, "state").value_or("payable"));
        c.channel.emplace_back(Required(pump, "channel"));
        c.dispenser.emplace_back(Required(pump, "dispenser"));
        c.nozzle.push_back(Text(j, "nozzle"));
        c.grade.push_back(Text(j, "grade"));
        c.volume.emplace_back(Required(j, "volume"));
        c.amount.emplace_back(Required(j, "amount"));
        c.unitPrice.push_back(Text(j, "unit_price"));
        c.metered.push_back(Text(j, "metered_amount"));
        c.started.emplace_back(Required(j, "started_at"));
        c.ended.emplace_back(Required(j, "ended_at"));
        c.stored.emplace_back(Required(j, "queued_at"));
        c.recovered.emplace_back(j.value("recovered", false) ? "true" : "false");
    }

    void Write(const std::vector<Inbound>& batch) {
        SaleColumns sales;
        std::map<std::string, int> seen;  // stations heard from in this batch
        std::vector<std::pair<std::string, json>> statuses;
        std::vector<std::pair<std::string, json>> pumps;
        std::vector<std::pair<std::string, json>> results;
        std::vector<std::vector<PgValue>> shifts;  // the rows, read before the write
        std::vector<std::vector<PgValue>> changes;
        for (const auto& message : batch) {
            const auto parts = SplitTopic(message.topic);
            if (!parts) {
                continue;
            }
            try {
                const json j = json::parse(message.payload);
                if (parts->leaf == "sales") {
                    AddSale(parts->station, j, sales);
                } else if (parts->leaf == "status") {
                    statuses.emplace_back(parts->station, j);
                } else if (parts->leaf.rfind("pumps/", 0) == 0) {
                    pumps.emplace_back(parts->station, j);
                } else if (parts->leaf == "results") {
                    results.emplace_back(parts->station, j);
                } else if (parts->leaf == "shifts") {
                    shifts.push_back(ShiftRow(parts->station, j));
                } else if (parts->leaf == "price-changes") {
                    changes.push_back(PriceChangeRow(parts->station, j));
                } else {
                    continue;
                }
                seen[parts->station] = 1;
            } catch (const std::exception& error) {
                // A message that cannot be read is told once and skipped: it
                // must not hold up every sale behind it.
                Say("skipped a message on " + message.topic + ": " + error.what());
            }
        }
        db_->Exec("BEGIN");
        for (const auto& [station, unused] : seen) {
            db_->Query(
                "INSERT INTO stations (station) VALUES ($1) "
                "ON CONFLICT (station) DO UPDATE SET last_seen = now()",
                {station});
        }
        if (!sales.station.empty()) {
            db_->Query(
                "INSERT INTO sales (station, sale_id, state, channel, dispenser, nozzle, grade, "
                "volume, amount, unit_price, metered_amount, started_at, ended_at, queued_at, "
                "recovered) SELECT * FROM unnest($1::text[], $2::bigint[], $3::text[], $4::int[], "
                "$5::int[], $6::int[], $7::text[], $8::numeric[], $9::numeric[], $10::numeric[], "
                "$11::numeric[], $12::timestamptz[], $13::timestamptz[], $14::timestamptz[], "
                "$15::boolean[]) ON CONFLICT (station, sale_id) DO NOTHING",
                {PgArray(sales.station), PgArray(sales.saleId), PgArray(sales.state),
                 PgArray(sales.channel), PgArray(sales.dispenser), PgArray(sales.nozzle),
                 PgArray(sales.grade), PgArray(sales.volume), PgArray(sales.amount),
                 PgArray(sales.unitPrice), PgArray(sales.metered), PgArray(sales.started),
                 PgArray(sales.ended), PgArray(sales.stored), PgArray(sales.recovered)});
        }
        for (const auto& [station, j] : statuses) {
            WriteStatus(station, j);
        }
        for (const auto& [station, j] : pumps) {
            const auto& pump = j.at("pump");
            db_->Query(
                "INSERT INTO pumps (station, channel, dispenser, state, at, body) "
                "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (station, channel, dispenser) "
                "DO UPDATE SET state = excluded.state, at = excluded.at, body = excluded.body "
                "WHERE pumps.at <= excluded.at",
                {station, Required(pump, "channel"), Required(pump, "dispenser"),
                 Required(j, "state"), Required(j, "at"), j.dump()});
        }
        for (const auto& [station, j] : results) {
            const std::string status = Required(j, "status");
            db_->Query(
                "INSERT INTO price_results (station, command_id, status, rank, reason, at, body) "
                "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (station, command_id) "
                "DO UPDATE SET status = excluded.status, rank = excluded.rank, "
                "reason = excluded.reason, at = excluded.at, body = excluded.body, "
                "received_at = now() WHERE price_results.rank < excluded.rank",
                {station, Required(j, "command_id"), status, std::to_string(StatusRank(status)),
                 Text(j, "reason"), Required(j, "at"), j.dump()});
        }
        for (const auto& row : shifts) {
            // The station's own figures, kept whole; a second copy is ignored.
            db_->Query(
                "INSERT INTO shifts (station, shift_id, opened_at, closed_at, sales, volume, "
                "amount, report, queued_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                "ON CONFLICT (station, shift_id) DO NOTHING",
                row);
        }
        for (const auto& row : changes) {
            db_->Query(
                "INSERT INTO price_changes (station, change_id, at, source, grade_id, grade, "
                "channel, dispenser, nozzle, level, price, state, message, queued_at) VALUES "
                "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) "
                "ON CONFLICT (station, change_id) DO NOTHING",
                row);
        }
        db_->Exec("COMMIT");
        // Only once committed: the sales a station says the broker has
        // acknowledged are checked against what is now at rest.
        for (const auto& [station, j] : statuses) {
            if (j.value("state", "") != "online" || pending_.count(station) != 0) {
                continue;
            }
            Reconcile check;
            bool any = false;
            for (std::size_t k = 0; k < std::size(kKinds); ++k) {
                const auto first = Text(j, kKinds[k].first);
                const auto through = Text(j, kKinds[k].through);
                if (first && through) {
                    check.spans.at(k) = std::pair{std::stoll(*first), std::stoll(*through)};
                    any = true;
                }
            }
            if (any) {
                check.due = Clock::now() + std::chrono::milliseconds(options_.reconcileAfterMs);
                pending_[station] = check;
            }
        }
    }

    void WriteStatus(const std::string& station, const json& j) {
        db_->Query(
            "INSERT INTO stations (station, state, status_at, first_sale_id, last_sale_id, "
            "outbox, backlog_full) VALUES ($1, $2, coalesce($3::timestamptz, now()), $4, $5, $6, "
            "coalesce($7::boolean, false)) ON CONFLICT (station) DO UPDATE SET "
            "state = excluded.state, status_at = excluded.status_at, "
            "first_sale_id = coalesce(excluded.first_sale_id, stations.first_sale_id), "
            "last_sale_id = coalesce(excluded.last_sale_id, stations.last_sale_id), "
            "outbox = coalesce(excluded.outbox, stations.outbox), "
            "backlog_full = excluded.backlog_full, last_seen = now()",
            {station, Required(j, "state"), Text(j, "at"), Text(j, "first_sale_id"),
             Text(j, "last_sale_id"), Text(j, "outbox"), Text(j, "backlog_full")});
    }

    // Every sale a station has handed to the broker should be here: the
    // broker acknowledges a message to the collector before the collector
    // has stored it, so a collector that dies in between loses it. What is
    // missing is asked for again; a second copy is ignored at rest.
    void CheckStations() {
        const auto now = Clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.due > now) {
                ++it;
                continue;
            }
            const std::string station = it->first;
            const Reconcile check = it->second;
            it = pending_.erase(it);
            // What was asked for needs time to come: not asked twice at once.
            if (const auto asked = askedAt_.find(station);
                asked != askedAt_.end() && now - asked->second < std::chrono::seconds(5)) {
                continue;
            }
            json command = {{"schema", kResendCommandSchema}, {"station", station}};
            bool asking = false;
            for (std::size_t k = 0; k < std::size(kKinds); ++k) {
                if (const auto& span = check.spans.at(k)) {
                    json ids = Missing(station, kKinds[k], span->first, span->second);
                    if (!ids.empty()) {
                        command[kKinds[k].asked] = std::move(ids);
                        asking = true;
                    }
                }
            }
            if (!asking) {
                continue;
            }
            askedAt_[station] = now;
            command["issued_at"] = NowMs();
            const std::lock_guard lock(outMutex_);
            outbound_.push_back({StationTopic(station, "commands/resend"), command.dump()});
        }
    }

    // The ids of one kind from `first` to `last` that PostgreSQL lacks, at
    // most a command's worth; what was found whole is not looked at again.
    json Missing(const std::string& station, const Kind& kind, std::int64_t first,
                 std::int64_t last) {
        const std::string verified = kind.verified;
        auto from =
            db_->Query("SELECT greatest(coalesce(" + verified +
                           " + 1, $2::bigint), $2::bigint) FROM stations WHERE station = $1",
                       {station, std::to_string(first)});
        const std::string start = !from.empty() && from[0][0] ? *from[0][0] : std::to_string(first);
        auto missing = db_->Query(
            "SELECT g FROM generate_series($2::bigint, $3::bigint) g WHERE "
            "NOT EXISTS (SELECT 1 FROM " +
                std::string(kind.table) + " WHERE station = $1 AND " + kind.id +
                " = g) ORDER BY g LIMIT " + std::to_string(kMaxResendIds),
            {station, start, std::to_string(last)});
        const std::int64_t through = missing.empty() ? last : std::stoll(*missing[0][0]) - 1;
        db_->Query("UPDATE stations SET " + verified + " = $2 WHERE station = $1",
                   {station, std::to_string(through)});
        json ids = json::array();
        for (const auto& row : missing) {
            ids.push_back(std::stoll(*row[0]));
        }
        if (!ids.empty()) {
            Say("station " + station + ": " + std::to_string(ids.size()) + " " + kind.noun +
                " missing from " + std::to_string(through + 1) + "; asked again");
        }
        return ids;
    }

    const CollectorOptions& options_;
    Queue& queue_;
    const std::atomic<bool>& stop_;
    std::unique_ptr<PgConnection> db_;
    std::map<std::string, Reconcile> pending_;
    std::map<std::string, Clock::time_point> askedAt_;
    std::mutex outMutex_;
    std::vector<Outbound> outbound_;
};

}  // namespace

void RunCollector(const CollectorOptions& options, const std::atomic<bool>& stop) {
    Queue queue(options.queueLimit);
    Writer writer(options, queue, stop);
    writer.Open();
    Say("PostgreSQL schema version " + std::to_string(kHeadOfficeSchemaVersion));
    std::thread writing([&writer] { writer.Run(); });
    std::unique_ptr<MqttClient> client;
    auto backoff = std::chrono::milliseconds(100);
    Clock::time_point started;
    std::string lastFailure;
    const auto drop = [&] {
        // Told once per kind of failure, not on every retry.
        const std::string reason = client->LastError().empty() ? "no answer" : client->LastError();
        if (reason != lastFailure) {
            Say("broker: " + reason + "; trying again");
            lastFailure = reason;
        }
        client.reset();
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
    };
    while (!stop.load()) {
        if (!client) {
            client = std::make_unique<MqttClient>(options.mqtt);
            MqttClient& c = *client;
            c.onMessage = [&](std::string_view topic, std::string_view payload) {
                queue.Push({std::string(topic), std::string(payload)}, stop);
            };
            c.onConnect = [&c, &options, &lastFailure](int code) {
                if (code != 0) {
                    return;
                }
                lastFailure.clear();
                Say("broker connected");
                const std::string root(kTopicRoot);
                const std::string share = "$share/" + options.group + "/" + root;
                c.Subscribe(share + "+/sales", 1);
                c.Subscribe(share + "+/results", 1);
                c.Subscribe(share + "+/shifts", 1);
                c.Subscribe(share + "+/price-changes", 1);
                c.Subscribe(share + "+/pumps/+", 1);
                // Not shared: every collector sees each station's retained status.
                c.Subscribe(root + "+/status", 1);
            };
            c.onSubscribed = [subscribed = 0](int, int code) mutable {
                if (code >= 0x80) {
                    Say("the broker refuses a subscription to this user (reason " +
                        std::to_string(code) + ")");
                } else if (++subscribed == 6) {
                    Say("subscribed to the stations' topics");
                }
            };
            if (!c.StartConnect()) {
                drop();
                continue;
            }
            started = Clock::now();
        }
        const bool alive = client->Loop(50);
        if (!alive || (!client->Connected() && Clock::now() - started > std::chrono::seconds(10))) {
            drop();
            continue;
        }
        if (client->Connected()) {
            backoff = std::chrono::milliseconds(100);
            for (const auto& out : writer.TakeOutbound()) {
                client->Publish(out.topic, out.payload, 1, false);
            }
        }
    }
    if (client) {
        client->Disconnect();
    }
    writing.join();
}

}  // namespace vm30::fleet
