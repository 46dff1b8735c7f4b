// A fixture base for the tests that kill the real service at random moments.
//
// It holds the simulated line in this process, the service's configuration,
// the service as a child, its API, the killer loop and a reader of the
// service's database.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "forecourt/SimulatedChannel.h"
#include "tests/forecourt/ForecourtRig.h"
#include "tests/forecourt/ServiceProcess.h"

namespace vm30::forecourt::test {

// What the simulated dispenser metered for one delivery.
struct Metered {
    double volume;
    double money;
};

// A column that may be NULL.
inline std::optional<double> RealOrNull(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return sqlite3_column_double(row, column);
}

inline std::string TextOf(sqlite3_stmt* row, int column) {
    const auto* text = sqlite3_column_text(row, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// One line of four dispensers (26.7 l/s, no pacing) and the service on it,
// which a killer thread restarts at random moments while the test's own
// threads deliver.
class KilledServiceRig : public ::testing::Test {
protected:
    static constexpr int kDispensers = 4;
    static constexpr double kPrice = 52.30;

    // `nozzles`: configuration of nozzles beyond the first (A-95 at kPrice).
    KilledServiceRig(std::string logLevel, std::string nozzles)
        : logLevel_(std::move(logLevel)), nozzles_(std::move(nozzles)) {}

    void SetUp() override {
        SimulationOptions options;
        options.dispensers = {1, 2, 3, 4};
        options.timeFactor = 40.0;  // 26.7 l/s: a delivery of 1..4 l takes 40..150 ms
        options.pace = false;
        options.linkPath = dir_ / "line-1";
        line_ = StartSimulatedChannel(options);
        port_ = FreePort();
        std::ostringstream text;
        text << "[service]\nport = " << port_ << "\nlog_level = \"" << logLevel_
             << "\"\nrate_limit_per_second = 100000.0\nrate_burst = 100000.0\n"
             << "[polling]\ninterval_ms = 5\noffline_after = 3\n"
             << "[[channel]]\nnumber = 1\ndevice = \"" << line_->DevicePath()
             << "\"\nconfig_byte = 0x49\n"
             << "response_timeout_ms = 150\nbyte_timeout_ms = 50\ndispensers = [1, 2, 3, 4]\n"
             << "[[channel.nozzle]]\nnumber = 1\ngrade = \"A-95\"\nprices = [" << kPrice
             << ", 53.1]\n"
             << nozzles_;
        std::ofstream(dir_ / "forecourt.toml") << text.str();
    }

    // A failed check shows what the rig did beside what the service logged.
    void TearDown() override {
        if (HasFailure()) {
            std::cout << "--- what the rig did\n" << trace_.str() << "--- the service's log\n";
            std::ifstream log(dir_ / "service.log");
            std::cout << log.rdbuf();
        }
    }

    void StartService() {
        service_ = std::make_unique<ServiceProcess>(dir_ / "forecourt.toml", dir_.Path().string(),
                                                    dir_ / "service.log");
    }

    [[nodiscard]] bool Serving() const {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(0, 200000);
        const auto health = client.Get("/healthz");
        return health && health->status == 200;
    }

    [[nodiscard]] std::string Token() const {
        std::ifstream file(dir_ / "forecourt.token");
        std::string token;
        std::getline(file, token);
        return token;
    }

    [[nodiscard]] std::string LogTail() const {
        std::ifstream file(dir_ / "service.log");
        const std::string log((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
        return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
    }

    // The status, or 0 when the service did not answer (it may be dead).
    [[nodiscard]] int Post(int dispenser, const std::string& what, const std::string& body) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(0, 300000);
        client.set_read_timeout(3, 0);
        client.set_bearer_token_auth(Token().c_str());
        const auto result =
            client.Post(("/api/v1/pumps/1/" + std::to_string(dispenser) + "/" + what).c_str(), body,
                        "application/json");
        return result ? result->status : 0;
    }

    [[nodiscard]] SimulatedPump Pump(int dispenser) const { return *line_->Pump(dispenser); }

    static bool Delivering(const SimulatedPump& pump) { return pump.state >= 2 && pump.state <= 4; }

    // Whether an authorisation reached the dispenser: it was accepted, or the
    // dispenser started although the answer was lost to a kill.
    [[nodiscard]] bool Reached(int dispenser, const SimulatedPump& before, bool accepted) const {
        return accepted || WaitUntil(
                               [&] {
                                   const SimulatedPump now = Pump(dispenser);
                                   return now.volumeTotals[0] > before.volumeTotals[0] ||
                                          Delivering(now);
                               },
                               500ms);
    }

    // Keeps the dispenser's figures for the delivery it has just ended.
    void Book(int dispenser, const SimulatedPump& after) {
        const std::lock_guard lock(mutex_);
        metered_[static_cast<std::size_t>(dispenser)].push_back({after.volume, after.money});
        observed_.fetch_add(1);
    }

    // Until both goals are met, or the guard's time is up.
    [[nodiscard]] bool Going(int deliveries, int killsAtLeast,
                             std::chrono::steady_clock::time_point deadline) const {
        return (observed_.load() < deliveries || kills_.load() < killsAtLeast) &&
               std::chrono::steady_clock::now() < deadline;
    }

    // What the rig did, in order, shown when the check fails.
    void Trace(const std::string& what) {
        // Wall-clock time of day, as the service's log shows it.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() %
                        (24LL * 3600 * 1000);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%02lld:%02lld:%02lld.%03lld", ms / 3600000,
                      ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
        const std::lock_guard lock(traceMutex_);
        trace_ << stamp << " " << what << "\n";
    }

    // Each dispenser driven from a thread of its own while another restarts
    // the service at random moments: every `cleanEvery`th time with SIGTERM
    // (0: never), else with SIGKILL. Returns once every driver has.
    void RunUnderKills(std::mt19937& random, int cleanEvery,
                       const std::function<void(int, std::mt19937)>& drive) {
        std::atomic<bool> done{false};
        // Each thread its own generator, seeded here: one shared would race.
        std::thread killer([&, own = static_cast<unsigned>(random())] {
            Kill(std::mt19937(own), cleanEvery, done);
        });
        std::vector<std::thread> drivers;
        for (int d = 1; d <= kDispensers; ++d) {
            drivers.emplace_back([&drive, d, own = static_cast<unsigned>(random())] {
                drive(d, std::mt19937(own));
            });
        }
        for (auto& t : drivers) {
            t.join();
        }
        done.store(true);
        killer.join();
    }

    // Runs `select` over the database, read-only, handing each row to `row`;
    // how many journal entries are left (-1: no database to read).
    [[nodiscard]] int ReadDatabase(const char* select,
                                   const std::function<void(sqlite3_stmt*)>& row) const {
        const std::string path = dir_ / "forecourt.db";
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return -1;
        }
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* rows = nullptr;
        sqlite3_prepare_v2(db, select, -1, &rows, nullptr);
        while (rows != nullptr && sqlite3_step(rows) == SQLITE_ROW) {
            row(rows);
        }
        sqlite3_finalize(rows);
        int journal = -1;
        sqlite3_stmt* count = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM delivery_journal", -1, &count, nullptr);
        if (count != nullptr && sqlite3_step(count) == SQLITE_ROW) {
            journal = sqlite3_column_int(count, 0);
        }
        sqlite3_finalize(count);
        sqlite3_close(db);
        return journal;
    }

    // The last run completes whatever the kills left in the journal; then it
    // is stopped cleanly.
    void SettleAndStop() {
        EXPECT_TRUE(WaitUntil(
            [&] {
                int total = 0;
                const int journal =
                    ReadDatabase("SELECT COUNT(*) FROM transactions",
                                 [&](sqlite3_stmt* row) { total = sqlite3_column_int(row, 0); });
                // The last run is up (a SIGTERM before it has started would
                // end it as any program), and has completed the journal.
                return Serving() && journal == 0 && total >= observed_.load();
            },
            20s));
        EXPECT_EQ(service_->Stop(SIGTERM), 0) << "the last run did not stop cleanly";
    }

    TempDir dir_;
    std::unique_ptr<SimulatedChannel> line_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
    std::atomic<int> observed_{0};
    std::atomic<int> kills_{0};
    std::vector<std::vector<Metered>> metered_ = std::vector<std::vector<Metered>>(kDispensers + 1);

private:
    void Kill(std::mt19937 random, int cleanEvery, const std::atomic<bool>& done) {
        for (int round = 1; !done.load(); ++round) {
            // Each run gets as far as serving before its random moment
            // comes, and lives at least as long as it took to start: a slow
            // build (a sanitizer's) must not starve the deliveries.
            const auto begun = std::chrono::steady_clock::now();
            WaitUntil([&] { return done.load() || Serving() || service_->Exited(); }, 30s);
            const auto startup = std::chrono::steady_clock::now() - begun;
            if (service_->Exited()) {
                // Only the kills may end it: anything else is a fault of its own.
                ADD_FAILURE() << "the service ended by itself, wait status " << service_->Status()
                              << "; its log:\n"
                              << LogTail();
                StartService();
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 300) + startup);
            if (done.load()) {
                break;
            }
            if (cleanEvery > 0 && round % cleanEvery == 0) {
                Trace("service: SIGTERM");
                EXPECT_EQ(service_->Stop(SIGTERM), 0);
            } else {
                Trace("service: SIGKILL");
                service_->Stop(SIGKILL);
                kills_.fetch_add(1);
            }
            StartService();
            Trace("service: started");
        }
    }

    std::string logLevel_;
    std::string nozzles_;
    std::mutex mutex_;
    std::mutex traceMutex_;
    std::ostringstream trace_;
};

}  // namespace vm30::forecourt::test
