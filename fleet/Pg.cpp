// The head office's PostgreSQL connection and its schema migrations.
#include "fleet/Pg.h"

#include <libpq-fe.h>

#include <iterator>
#include <memory>
#include <stdexcept>

namespace vm30::fleet {

namespace {

std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    for (auto& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return text;
}

// Each entry brings the schema from version i to i + 1; never edit one that
// has shipped, add the next.
constexpr const char* kMigrations[] = {
    // 1: stations, their pumps, sales by (station, sale id), price commands
    // and their results.
    R"sql(
CREATE TABLE stations (
    station text PRIMARY KEY,
    state text NOT NULL DEFAULT 'unknown',
    status_at timestamptz,
    last_seen timestamptz NOT NULL DEFAULT now(),
    first_sale_id bigint,
    last_sale_id bigint,
    outbox integer,
    backlog_full boolean NOT NULL DEFAULT false,
    verified_through bigint
);
CREATE TABLE pumps (
    station text NOT NULL,
    channel integer NOT NULL,
    dispenser integer NOT NULL,
    state text NOT NULL,
    at timestamptz NOT NULL,
    body jsonb NOT NULL,
    PRIMARY KEY (station, channel, dispenser)
);
CREATE TABLE sales (
    station text NOT NULL,
    sale_id bigint NOT NULL,
    channel integer NOT NULL,
    dispenser integer NOT NULL,
    nozzle integer,
    grade text,
    volume numeric NOT NULL,
    amount numeric NOT NULL,
    unit_price numeric,
    metered_amount numeric,
    started_at timestamptz NOT NULL,
    ended_at timestamptz NOT NULL,
    queued_at timestamptz NOT NULL,
    recovered boolean NOT NULL DEFAULT false,
    received_at timestamptz NOT NULL DEFAULT clock_timestamp(),
    PRIMARY KEY (station, sale_id)
);
CREATE INDEX sales_by_end ON sales (ended_at);
CREATE TABLE price_results (
    station text NOT NULL,
    command_id text NOT NULL,
    status text NOT NULL,
    rank integer NOT NULL,
    reason text,
    at timestamptz NOT NULL,
    body jsonb NOT NULL,
    received_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (station, command_id)
);
)sql",
    // 2: a sale's state as the station had it when it sent it; sales that
    // ended with nothing delivered (cancelled, stopped) come too, so that
    // every id of a station is here. The earlier rows were all delivered,
    // and were sent payable.
    R"sql(
ALTER TABLE sales ADD COLUMN state text NOT NULL DEFAULT 'payable'
    CHECK (state IN ('payable', 'paid', 'cancelled', 'stopped'));
ALTER TABLE sales ALTER COLUMN state DROP DEFAULT;
)sql",
    // 3: closed shifts' reports by (station, shift id) and every nozzle's
    // price change by (station, change id), each kept as the station sent it.
    R"sql(
CREATE TABLE shifts (
    station text NOT NULL,
    shift_id bigint NOT NULL,
    opened_at timestamptz NOT NULL,
    closed_at timestamptz NOT NULL,
    sales bigint NOT NULL,
    volume numeric NOT NULL,
    amount numeric NOT NULL,
    report jsonb NOT NULL,
    queued_at timestamptz NOT NULL,
    received_at timestamptz NOT NULL DEFAULT clock_timestamp(),
    PRIMARY KEY (station, shift_id)
);
CREATE INDEX shifts_by_close ON shifts (closed_at);
CREATE TABLE price_changes (
    station text NOT NULL,
    change_id bigint NOT NULL,
    at timestamptz NOT NULL,
    source text NOT NULL,
    grade_id integer,
    grade text,
    channel integer NOT NULL,
    dispenser integer NOT NULL,
    nozzle integer NOT NULL,
    level integer NOT NULL,
    price numeric NOT NULL,
    state text NOT NULL,
    message text,
    queued_at timestamptz NOT NULL,
    received_at timestamptz NOT NULL DEFAULT clock_timestamp(),
    PRIMARY KEY (station, change_id)
);
)sql",
    // 4: how far each station's shifts and price changes were found whole,
    // as verified_through is for its sales.
    R"sql(
ALTER TABLE stations ADD COLUMN shifts_verified_through bigint,
    ADD COLUMN changes_verified_through bigint;
)sql",
};
static_assert(std::size(kMigrations) == kHeadOfficeSchemaVersion);

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

}  // namespace

PgConnection::PgConnection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
        const std::string reason =
            conn_ != nullptr ? OneLine(PQerrorMessage(conn_)) : "out of memory";
        PQfinish(conn_);
        conn_ = nullptr;
        throw std::runtime_error("PostgreSQL: cannot connect: " + reason);
    }
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
}

PgConnection::~PgConnection() { PQfinish(conn_); }

bool PgConnection::Ok() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

void PgConnection::Exec(const std::string& sql) {
    const Result result(PQexec(conn_, sql.c_str()));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error("PostgreSQL: " + OneLine(PQerrorMessage(conn_)));
    }
}

std::vector<PgRow> PgConnection::Query(const std::string& sql, const std::vector<PgValue>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) {
        values.push_back(p ? p->c_str() : nullptr);
    }
    const Result result(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error("PostgreSQL: " + OneLine(PQerrorMessage(conn_)));
    }
    std::vector<PgRow> rows;
    const int count = PQntuples(result.get());
    const int fields = PQnfields(result.get());
    rows.reserve(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
        PgRow row;
        for (int f = 0; f < fields; ++f) {
            row.push_back(PQgetisnull(result.get(), r, f) != 0
                              ? PgValue()
                              : PgValue(PQgetvalue(result.get(), r, f)));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string PgArray(const std::vector<PgValue>& values) {
    std::string text = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        if (!values[i]) {
            text += "NULL";
            continue;
        }
        text += '"';
        for (const char c : *values[i]) {
            if (c == '"' || c == '\\') {
                text += '\\';
            }
            text += c;
        }
        text += '"';
    }
    text += '}';
    return text;
}

int MigrateHeadOffice(PgConnection& db) {
    db.Exec("BEGIN");
    try {
        db.Exec("SELECT pg_advisory_xact_lock(730024)");
        db.Exec("CREATE TABLE IF NOT EXISTS fleet_schema (version integer NOT NULL)");
        auto rows = db.Query("SELECT version FROM fleet_schema");
        int version = 0;
        if (rows.empty()) {
            db.Exec("INSERT INTO fleet_schema VALUES (0)");
        } else {
            version = std::stoi(*rows[0][0]);
        }
        if (version > kHeadOfficeSchemaVersion) {
            throw std::runtime_error("PostgreSQL: the head office schema is version " +
                                     std::to_string(version) + ", newer than this collector (" +
                                     std::to_string(kHeadOfficeSchemaVersion) + ")");
        }
        for (; version < kHeadOfficeSchemaVersion; ++version) {
            db.Exec(kMigrations[version]);
            db.Exec("UPDATE fleet_schema SET version = " + std::to_string(version + 1));
        }
        db.Exec("COMMIT");
        return version;
    } catch (...) {
        try {
            db.Exec("ROLLBACK");
        } catch (const std::exception&) {
            // The connection is gone; the server rolled back with it.
        }
        throw;
    }
}

}  // namespace vm30::fleet
