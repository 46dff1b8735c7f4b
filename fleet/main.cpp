// vm30-fleet: the head office. `run` collects the stations' messages into
// PostgreSQL; `report`, `stale` and `set-price` are its operators' commands.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <regex>
#include <thread>

#include "fleet/Collector.h"
#include "fleet/Pg.h"
#include "fleet/SetPrice.h"
#include "protocol/CommandLine.h"

namespace {

using namespace vm30::fleet;

std::atomic<bool> stopping{false};

struct BrokerFlags {
    std::string url = "mqtt://127.0.0.1:1883";
    std::string credentials;
    std::string caFile;
    std::string clientId;
};

void AddBrokerFlags(CLI::App& app, BrokerFlags& flags) {
    app.add_option("--broker", flags.url, "broker URL, mqtt:// or mqtts://");
    app.add_option("--credentials", flags.credentials,
                   "file with the user name and password (mode 0600)")
        ->required();
    app.add_option("--ca-file", flags.caFile, "CA certificates for mqtts://");
    app.add_option("--client-id", flags.clientId, "MQTT client id");
}

MqttOptions MqttOf(const BrokerFlags& flags, const std::string& defaultId, bool clean) {
    MqttOptions options;
    options.broker = ParseBrokerUrl(flags.url);
    options.credentials = ReadCredentials(flags.credentials);
    options.caFile = flags.caFile;
    options.clientId = flags.clientId.empty() ? defaultId : flags.clientId;
    options.cleanSession = clean;
    return options;
}

// "2026-12-31", "2026-12-31T09:00:00Z" and the like; PostgreSQL reads it.
bool PlausibleTime(const std::string& text) {
    static const std::regex form(
        R"(\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d{1,6})?)?(Z|[+-]\d{2}:?\d{2})?)?)");
    return std::regex_match(text, form);
}

void PrintRows(const std::vector<PgRow>& rows, const std::vector<std::string>& heads) {
    std::vector<std::size_t> widths;
    for (const auto& h : heads) {
        widths.push_back(h.size());
    }
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].value_or("-").size());
        }
    }
    const auto line = [&](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            std::cout << (i ? "  " : "") << cells[i]
                      << std::string(i + 1 < cells.size() ? widths[i] - cells[i].size() : 0, ' ');
        }
        std::cout << "\n";
    };
    line(heads);
    for (const auto& row : rows) {
        std::vector<std::string> cells;
        for (const auto& v : row) {
            cells.push_back(v.value_or("-"));
        }
        line(cells);
    }
}

int Report(const std::string& pg, const std::string& since) {
    PgConnection db(pg);
    const auto rows = db.Query(
        "SELECT station, coalesce(grade, '-'), count(*)::text, round(sum(volume), 3)::text, "
        "round(sum(amount), 2)::text FROM sales WHERE ended_at >= $1::timestamptz "
        "AND state IN ('payable', 'paid') GROUP BY 1, 2 ORDER BY 1, 2",
        {since});
    PrintRows(rows, {"station", "grade", "sales", "volume", "amount"});
    const auto total = db.Query(
        "SELECT count(*)::text, coalesce(round(sum(volume), 3), 0)::text, "
        "coalesce(round(sum(amount), 2), 0)::text, count(DISTINCT station)::text "
        "FROM sales WHERE ended_at >= $1::timestamptz AND state IN ('payable', 'paid')",
        {since});
    std::cout << "total: " << *total[0][0] << " sales, " << *total[0][1] << " volume, "
              << *total[0][2] << " amount, " << *total[0][3] << " station(s)\n";
    // The shifts the stations closed since, by their own reports.
    const auto shifts = db.Query(
        "SELECT station, count(*)::text, sum(sales)::text, round(sum(volume), 3)::text, "
        "round(sum(amount), 2)::text FROM shifts WHERE closed_at >= $1::timestamptz "
        "GROUP BY 1 ORDER BY 1",
        {since});
    if (!shifts.empty()) {
        std::cout << "\nshifts closed:\n";
        PrintRows(shifts, {"station", "shifts", "sales", "volume", "amount"});
    }
    return 0;
}

int Stale(const std::string& pg, double minutes) {
    PgConnection db(pg);
    const auto rows = db.Query(
        "SELECT station, state, to_char(last_seen AT TIME ZONE 'UTC', "
        "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), round(extract(epoch FROM now() - last_seen) / 60, "
        "1)::text FROM stations WHERE last_seen < now() - make_interval(secs => $1::float8 * 60) "
        "ORDER BY last_seen",
        {std::to_string(minutes)});
    if (rows.empty()) {
        std::cout << "every station has reported within " << minutes << " minute(s)\n";
        return 0;
    }
    PrintRows(rows, {"station", "state", "last_seen", "minutes"});
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vm30-fleet: the head office of a chain of forecourts"};
    app.require_subcommand(1);
    std::string pg = "dbname=fleet";

    BrokerFlags runBroker;
    CollectorOptions collector;
    auto* run = app.add_subcommand("run", "collect the stations' messages into PostgreSQL");
    AddBrokerFlags(*run, runBroker);
    run->add_option("--pg", pg, "PostgreSQL connection string (libpq)");
    run->add_option("--group", collector.group, "shared subscription group");

    std::string since;
    auto* report = app.add_subcommand(
        "report", "sales per station and grade, and shifts closed, since a time");
    report->add_option("--pg", pg, "PostgreSQL connection string (libpq)");
    report->add_option("--since", since, "UTC time, as 2026-12-31 or 2026-12-31T09:00:00Z")
        ->required();

    double minutes = 10;
    auto* stale = app.add_subcommand("stale", "stations silent for N minutes (exit 1 if any)");
    stale->add_option("--pg", pg, "PostgreSQL connection string (libpq)");
    stale->add_option("--minutes", minutes, "silence, in minutes")->check(CLI::PositiveNumber);

    BrokerFlags priceBroker;
    PriceChange change;
    std::vector<std::string> stations;
    bool all = false;
    double wait = 10;
    std::string pump;
    std::string at;
    auto* price = app.add_subcommand("set-price", "set a grade's price at stations");
    AddBrokerFlags(*price, priceBroker);
    price->add_option("--grade", change.grade, "grade name")->required();
    price->add_option("--price", change.price, "unit price")
        ->required()
        ->check(CLI::Range(0.0, 100000.0));
    price->add_option("--level", change.level, "price level 0 or 1")->check(CLI::Range(0, 1));
    price->add_option("--pump", pump, "only this pump, as CHANNEL-DISPENSER")
        ->check([](const std::string& text) {
            static const std::regex form(R"(\d{1,2}-\d{1,2})");
            return std::regex_match(text, form) ? "" : "must be CHANNEL-DISPENSER, as 1-2";
        });
    auto* one = price->add_option("--station", stations, "station id (repeatable)");
    auto* every = price->add_flag("--all", all, "every station PostgreSQL knows");
    one->excludes(every);
    price->add_option("--pg", pg, "PostgreSQL connection string, for --all");
    price->add_option("--at", at, "effective time, UTC ISO-8601 (default: now)");
    price->add_option("--wait", wait, "seconds to wait for the results")
        ->check(CLI::Range(0.1, 3600.0));

    if (const auto status = vm30::protocol::ParseCommandLine(app, argc, argv, "vm30-fleet")) {
        return *status;
    }
    try {
        if (run->parsed()) {
            char host[256] = "host";
            ::gethostname(host, sizeof host - 1);
            collector.mqtt = MqttOf(runBroker, std::string("vm30-fleet-") + host, false);
            collector.conninfo = pg;
            struct sigaction action {};
            action.sa_handler = [](int) { stopping.store(true); };
            sigaction(SIGINT, &action, nullptr);
            sigaction(SIGTERM, &action, nullptr);
            ::signal(SIGPIPE, SIG_IGN);
            RunCollector(collector, stopping);
            return 0;
        }
        if (report->parsed()) {
            if (!PlausibleTime(since)) {
                std::cerr << "vm30-fleet: --since " << since << ": not a UTC time\n";
                return 2;
            }
            return Report(pg, since);
        }
        if (stale->parsed()) {
            return Stale(pg, minutes);
        }
        if (!pump.empty()) {
            change.pump = pump;
        }
        if (!at.empty()) {
            if (!PlausibleTime(at)) {
                std::cerr << "vm30-fleet: --at " << at << ": not a UTC time\n";
                return 2;
            }
            change.effectiveAt = at;
        }
        if (all) {
            PgConnection db(pg);
            for (const auto& row : db.Query("SELECT station FROM stations ORDER BY station")) {
                stations.push_back(*row[0]);
            }
        }
        if (stations.empty()) {
            std::cerr << "vm30-fleet: set-price: no station (--station S or --all)\n";
            return 2;
        }
        for (const auto& s : stations) {
            if (!ValidStationId(s)) {
                std::cerr << "vm30-fleet: --station " << s << ": not a station id\n";
                return 2;
            }
        }
        return SetPrice(MqttOf(priceBroker, "", true), stations, change, wait);
    } catch (const std::exception& error) {
        std::cerr << "vm30-fleet: " << error.what() << "\n";
        return 1;
    }
}
