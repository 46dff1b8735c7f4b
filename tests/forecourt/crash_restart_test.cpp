// kill -9 of the service at random moments while 50 deliveries run, the
// service restarted at once each time: every delivery is in the database
// exactly once, with the figures the simulated dispenser itself counted.
// The simulator lives in this process, so it carries on while the service
// is dead, as dispensers do.
//
// CTest labels: threads
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "forecourt/SimulatedChannel.h"
#include "tests/forecourt/ForecourtRig.h"
#include "tests/forecourt/ServiceProcess.h"

namespace vm30::forecourt::test {
namespace {

constexpr int kDispensers = 4;
constexpr int kDeliveries = 50;
// Deliveries go on until the service has died at least this often.
constexpr int kKillsAtLeast = 5;
constexpr double kPrice = 52.30;

struct Delivered {
    double volume;
    double money;
};

std::string ConfigText(const std::string& device, int port) {
    std::ostringstream text;
    text << "[service]\nport = " << port
         << "\nlog_level = \"warn\"\nrate_limit_per_second = 100000.0\nrate_burst = 100000.0\n"
         << "[polling]\ninterval_ms = 5\noffline_after = 3\n"
         << "[[channel]]\nnumber = 1\ndevice = \"" << device << "\"\nconfig_byte = 0x49\n"
         << "response_timeout_ms = 150\nbyte_timeout_ms = 50\ndispensers = [1, 2, 3, 4]\n"
         << "[[channel.nozzle]]\nnumber = 1\ngrade = \"A-95\"\nprices = [" << kPrice << ", 53.1]\n"
         << "[[channel.nozzle]]\nnumber = 2\ngrade = \"A-92\"\nprices = [48.9, 49.5]\n";
    return text.str();
}

// Sales not yet ended (authorised or fuelling), or -1 when unreadable.
int OpenSales(const std::string& path) {
    sqlite3* db = nullptr;
    int open = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* count = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sales WHERE ended_at IS NULL", -1, &count,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(count) == SQLITE_ROW) {
            open = sqlite3_column_int(count, 0);
        }
        sqlite3_finalize(count);
    }
    sqlite3_close(db);
    return open;
}

// Rows of the transactions table, per dispenser in id order.
std::vector<std::vector<Delivered>> Recorded(const std::string& path, int& total, int& recovered,
                                             int& journal) {
    std::vector<std::vector<Delivered>> rows(kDispensers + 1);
    total = recovered = journal = 0;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT dispenser, volume, amount, recovered FROM transactions ORDER BY id",
                       -1, &select, nullptr);
    while (select != nullptr && sqlite3_step(select) == SQLITE_ROW) {
        const int dispenser = sqlite3_column_int(select, 0);
        if (dispenser >= 1 && dispenser <= kDispensers) {
            rows[static_cast<std::size_t>(dispenser)].push_back(
                {sqlite3_column_double(select, 1), sqlite3_column_double(select, 2)});
        }
        recovered += sqlite3_column_int(select, 3);
        ++total;
    }
    sqlite3_finalize(select);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM delivery_journal", -1, &count, nullptr);
    if (count != nullptr && sqlite3_step(count) == SQLITE_ROW) {
        journal = sqlite3_column_int(count, 0);
    }
    sqlite3_finalize(count);
    sqlite3_close(db);
    return rows;
}

class CrashRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimulationOptions options;
        options.dispensers = {1, 2, 3, 4};
        options.timeFactor = 40.0;  // 26.7 l/s: a delivery of 1..4 l takes 40..150 ms
        options.pace = false;
        options.linkPath = dir_ / "line-1";
        line_ = StartSimulatedChannel(options);
        port_ = FreePort();
        std::ofstream(dir_ / "forecourt.toml") << ConfigText(line_->DevicePath(), port_);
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

    [[nodiscard]] std::string LogTail() const {
        std::ifstream file(dir_ / "service.log");
        const std::string log((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
        return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
    }

    [[nodiscard]] std::string Token() const {
        std::ifstream file(dir_ / "forecourt.token");
        std::string token;
        std::getline(file, token);
        return token;
    }

    // One dispenser's share of the deliveries: authorise, and take the
    // simulator's figures once it has finished. An authorisation whose
    // answer was lost to a kill counts only if the dispenser delivered.
    void Drive(int dispenser, std::mt19937 random) {
        const auto deadline = std::chrono::steady_clock::now() + 150s;
        while ((observed_.load() < kDeliveries || kills_.load() < kKillsAtLeast) &&
               std::chrono::steady_clock::now() < deadline) {
            const SimulatedPump before = *line_->Pump(dispenser);
            const int litres = 1 + static_cast<int>(random() % 4);
            httplib::Client client("127.0.0.1", port_);
            client.set_connection_timeout(0, 300000);
            client.set_read_timeout(3, 0);
            client.set_bearer_token_auth(Token().c_str());
            const auto result =
                client.Post(("/api/v1/pumps/1/" + std::to_string(dispenser) + "/authorize").c_str(),
                            "{\"volume\": " + std::to_string(litres) + "}", "application/json");
            const bool accepted = result && result->status == 200;
            const auto delivered = [&] {
                const SimulatedPump now = *line_->Pump(dispenser);
                return now.volumeTotals[0] > before.volumeTotals[0] && now.state == 5;
            };
            const auto started = [&] {
                const SimulatedPump now = *line_->Pump(dispenser);
                return now.volumeTotals[0] > before.volumeTotals[0] ||
                       (now.state >= 2 && now.state <= 4);
            };
            if (!accepted && !WaitUntil(started, 500ms)) {
                std::this_thread::sleep_for(20ms);
                continue;  // it never reached the dispenser: try again
            }
            ASSERT_TRUE(WaitUntil(delivered, 10s)) << "dispenser " << dispenser;
            const SimulatedPump after = *line_->Pump(dispenser);
            const std::lock_guard lock(mutex_);
            expected_[static_cast<std::size_t>(dispenser)].push_back({after.volume, after.money});
            observed_.fetch_add(1);
        }
    }

    TempDir dir_;
    std::unique_ptr<SimulatedChannel> line_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
    std::atomic<int> observed_{0};
    std::atomic<int> kills_{0};
    std::mutex mutex_;
    std::vector<std::vector<Delivered>> expected_ =
        std::vector<std::vector<Delivered>>(kDispensers + 1);
};

TEST_F(CrashRestartTest, EveryDeliveryIsRecordedOnceWithTheDispensersFigures) {
    const unsigned seed = std::random_device{}();
    std::cout << "random seed " << seed << std::endl;
    std::mt19937 random(seed);
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return !Token().empty(); }));
    std::atomic<bool> done{false};
    std::thread killer([&] {
        std::mt19937 own(seed + 1);
        while (!done.load()) {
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
            std::this_thread::sleep_for(std::chrono::milliseconds(30 + own() % 300) + startup);
            if (done.load()) {
                break;
            }
            service_->Stop(SIGKILL);
            kills_.fetch_add(1);
            StartService();
        }
    });
    std::vector<std::thread> drivers;
    for (int d = 1; d <= kDispensers; ++d) {
        // Each thread its own generator, seeded here: one shared would race.
        drivers.emplace_back(
            [this, d, own = static_cast<unsigned>(random())] { Drive(d, std::mt19937(own)); });
    }
    for (auto& t : drivers) {
        t.join();
    }
    done.store(true);
    killer.join();
    ASSERT_GE(observed_.load(), kDeliveries) << "the deliveries did not get done in time";

    // The last run completes whatever the kills left in the journal.
    int total = 0;
    int recovered = 0;
    int journal = 0;
    const std::string db = dir_ / "forecourt.db";
    EXPECT_TRUE(WaitUntil(
        [&] {
            Recorded(db, total, recovered, journal);
            // The last run is up (a SIGTERM before it has started would
            // end it as any program), and has completed the journal.
            return Serving() && total >= observed_.load() && journal == 0;
        },
        20s));
    EXPECT_EQ(service_->Stop(SIGTERM), 0) << "the last run did not stop cleanly";
    const auto rows = Recorded(db, total, recovered, journal);
    std::cout << kills_.load() << " kills, " << total << " transactions, " << recovered
              << " completed after a restart" << std::endl;
    EXPECT_GE(kills_.load(), kKillsAtLeast);
    EXPECT_EQ(total, observed_.load());
    EXPECT_EQ(journal, 0);
    // Every sale the kills cut off has been ended by a later run: none is
    // left authorised or fuelling for ever.
    EXPECT_EQ(OpenSales(db), 0);
    for (int d = 1; d <= kDispensers; ++d) {
        const auto& want = expected_[static_cast<std::size_t>(d)];
        const auto& got = rows[static_cast<std::size_t>(d)];
        ASSERT_EQ(got.size(), want.size()) << "dispenser " << d;
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_DOUBLE_EQ(got[i].volume, want[i].volume) << "dispenser " << d << " #" << i;
            EXPECT_DOUBLE_EQ(got[i].money, want[i].money) << "dispenser " << d << " #" << i;
        }
    }
    if (HasFailure()) {
        std::ifstream log(dir_ / "service.log");
        std::cout << log.rdbuf();
    }
}

}  // namespace
}  // namespace vm30::forecourt::test
