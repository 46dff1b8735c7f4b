// An independent check of every sale: many deliveries of every kind (money
// presets from 0.05 up, volume presets, unlimited ones hung up at the
// nozzle, stopped and resumed ones) while the service is restarted and
// killed with SIGKILL at random moments. Then, for each dispenser, from the
// database alone and the simulator's exact counters: the records chain
// (each one's totals before are the last one's totals after), the volumes
// sum to the counters' growth, each amount is the metered money or, within
// the preset's tolerance, the money preset, and the metered money is the
// volume times the unit price to the cent. No gap, no double.
//
// CTest labels: threads
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "forecourt/SimulatedChannel.h"
#include "tests/forecourt/ForecourtRig.h"
#include "tests/forecourt/ServiceProcess.h"

namespace vm30::forecourt::test {
namespace {

constexpr int kDispensers = 4;
constexpr int kDeliveries = 300;
constexpr int kKillsAtLeast = 15;
constexpr double kPrice = 52.30;
constexpr double kCounterStep = 0.1;  // both counters reach the host with one decimal
constexpr double kMoneyPresets[] = {0.05, 0.10, 0.25, 0.50, 1.00, 2.37, 15.05, 27.40, 49.99};

// What the simulated dispenser metered for one delivery.
struct Metered {
    double volume;
    double money;
};

struct Row {
    double volume = 0.0;
    double amount = 0.0;
    std::optional<double> metered;
    std::optional<double> unitPrice;
    std::optional<double> moneyPreset;
    json before;
    json after;
    int id = 0;
    bool recovered = false;
    std::string started;
    std::string ended;
};

std::string ConfigText(const std::string& device, int port) {
    std::ostringstream text;
    text << "[service]\nport = " << port
         << "\nlog_level = \"info\"\nrate_limit_per_second = 100000.0\nrate_burst = 100000.0\n"
         << "[polling]\ninterval_ms = 5\noffline_after = 3\n"
         << "[[channel]]\nnumber = 1\ndevice = \"" << device << "\"\nconfig_byte = 0x49\n"
         << "response_timeout_ms = 150\nbyte_timeout_ms = 50\ndispensers = [1, 2, 3, 4]\n"
         << "[[channel.nozzle]]\nnumber = 1\ngrade = \"A-95\"\nprices = [" << kPrice << ", 53.1]\n";
    return text.str();
}

std::optional<double> RealOrNull(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return sqlite3_column_double(row, column);
}

std::string TextOf(sqlite3_stmt* row, int column) {
    const auto* text = sqlite3_column_text(row, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// Every record per dispenser in id order, and how many journal entries are
// left.
std::vector<std::vector<Row>> ReadRecords(const std::string& path, int& journal) {
    std::vector<std::vector<Row>> rows(kDispensers + 1);
    journal = -1;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT dispenser, volume, amount, metered_amount, unit_price, "
                       "preset_kind, preset_value, totals_before, totals_after, id, recovered, "
                       "started_at, ended_at FROM transactions ORDER BY id",
                       -1, &select, nullptr);
    while (select != nullptr && sqlite3_step(select) == SQLITE_ROW) {
        const int dispenser = sqlite3_column_int(select, 0);
        Row row;
        row.volume = sqlite3_column_double(select, 1);
        row.amount = sqlite3_column_double(select, 2);
        row.metered = RealOrNull(select, 3);
        row.unitPrice = RealOrNull(select, 4);
        if (TextOf(select, 5) == "amount") {
            row.moneyPreset = sqlite3_column_double(select, 6);
        }
        row.before = json::parse(TextOf(select, 7), nullptr, false);
        row.after = json::parse(TextOf(select, 8), nullptr, false);
        row.id = sqlite3_column_int(select, 9);
        row.recovered = sqlite3_column_int(select, 10) != 0;
        row.started = TextOf(select, 11);
        row.ended = TextOf(select, 12);
        if (dispenser >= 1 && dispenser <= kDispensers) {
            rows[static_cast<std::size_t>(dispenser)].push_back(std::move(row));
        }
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

class SaleCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimulationOptions options;
        options.dispensers = {1, 2, 3, 4};
        options.timeFactor = 40.0;  // 26.7 l/s
        options.pace = false;
        options.linkPath = dir_ / "line-1";
        line_ = StartSimulatedChannel(options);
        port_ = FreePort();
        std::ofstream(dir_ / "forecourt.toml") << ConfigText(line_->DevicePath(), port_);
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

    static bool Delivering(const SimulatedPump& pump) { return pump.state >= 2 && pump.state <= 4; }

    // One delivery of a random kind on the dispenser, ended at the nozzle if
    // the service did not end it. False when it never reached the dispenser.
    bool DeliverOnce(int dispenser, std::mt19937& random) {
        const SimulatedPump before = Pump(dispenser);
        const auto kind = random() % 4;
        std::string body = "{}";
        if (kind == 0) {
            body = "{\"amount\": " +
                   std::to_string(kMoneyPresets[random() % std::size(kMoneyPresets)]) + "}";
        } else if (kind == 1) {
            body = "{\"volume\": " + std::to_string(1 + random() % 3) + "}";
        }
        const int status = Post(dispenser, "authorize", body);
        const bool accepted = status == 200;
        Trace("pump " + std::to_string(dispenser) + ": authorize " + body + " -> " +
              std::to_string(status));
        const auto started = [&] {
            const SimulatedPump now = Pump(dispenser);
            return now.volumeTotals[0] > before.volumeTotals[0] || Delivering(now);
        };
        if (!accepted && !WaitUntil(started, 500ms)) {
            Trace("pump " + std::to_string(dispenser) + ": not started");
            return false;
        }
        const auto pause = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 60));
        };
        if (kind == 3) {  // stopped, resumed, then hung up
            pause();
            Trace("pump " + std::to_string(dispenser) + ": stop -> " +
                  std::to_string(Post(dispenser, "stop", "")));
            pause();
            Trace("pump " + std::to_string(dispenser) + ": resume -> " +
                  std::to_string(Post(dispenser, "authorize", "{}")));
        }
        if (kind >= 2) {
            pause();
            line_->HangUp(dispenser);
        }
        if (!WaitUntil([&] { return !Delivering(Pump(dispenser)); }, 10s)) {
            line_->HangUp(dispenser);  // a preset the flow never reached
        }
        const SimulatedPump after = Pump(dispenser);
        if (after.volumeTotals[0] > before.volumeTotals[0]) {
            const std::lock_guard lock(mutex_);
            metered_[static_cast<std::size_t>(dispenser)].push_back({after.volume, after.money});
            observed_.fetch_add(1);
            Trace("pump " + std::to_string(dispenser) + ": delivered " +
                  std::to_string(after.volume) + " l " + std::to_string(after.money));
        }
        return true;
    }

    void Drive(int dispenser, std::mt19937 random) {
        // Only a guard: the run ends once both goals are met (about 10 s
        // natively, 25 s under ThreadSanitizer on an idle machine).
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while ((observed_.load() < kDeliveries || kills_.load() < kKillsAtLeast) &&
               std::chrono::steady_clock::now() < deadline) {
            if (!DeliverOnce(dispenser, random)) {
                std::this_thread::sleep_for(20ms);
            }
        }
    }

    // Restarts, cleanly or with SIGKILL, at random moments until `done`.
    void Kill(std::mt19937 random, const std::atomic<bool>& done) {
        for (int round = 1; !done.load(); ++round) {
            const auto begun = std::chrono::steady_clock::now();
            WaitUntil([&] { return done.load() || Serving() || service_->Exited(); }, 30s);
            const auto startup = std::chrono::steady_clock::now() - begun;
            if (service_->Exited()) {
                ADD_FAILURE() << "the service ended by itself, wait status " << service_->Status();
                StartService();
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 300) + startup);
            if (done.load()) {
                break;
            }
            if (round % 4 == 0) {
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

    TempDir dir_;
    std::unique_ptr<SimulatedChannel> line_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> service_;
    std::atomic<int> observed_{0};
    std::atomic<int> kills_{0};
    std::mutex mutex_;
    std::mutex traceMutex_;
    std::ostringstream trace_;
    std::vector<std::vector<Metered>> metered_ = std::vector<std::vector<Metered>>(kDispensers + 1);
};

double Counter(const json& totals, const char* which) {
    return totals.at(0).at(which).get<double>();
}

// A preset whose start never came (the service died between the two, or a
// console set it) stays armed at the dispenser. An unlimited authorisation
// must not deliver under it: the rig saw such a delivery stop at a stale
// 15.05 and the resumed one booked as a second sale.
TEST_F(SaleCheckTest, AnUnlimitedStartDoesNotDeliverUnderAPresetLeftArmed) {
    ASSERT_EQ(
        RunToEnd({VM30_TOOL_PATH, "--port", line_->DevicePath(), "preset-amount", "1", "1.00"},
                 dir_ / "tool.log"),
        0)
        << "the tool could not arm the preset";
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return !Token().empty() && Serving(); }, 20s));
    // 503 until the first poll has found the pump.
    int status = 0;
    WaitUntil([&] { return (status = Post(1, "authorize", "{}")) != 503; }, 5s);
    ASSERT_EQ(status, 200);
    // At 26.7 l/s the stale preset (0.019 l) would end the delivery at once.
    ASSERT_TRUE(WaitUntil([&] { return Pump(1).money > 20.0; }, 5s))
        << "the delivery stopped at " << Pump(1).money;
    line_->HangUp(1);
    int journal = -1;
    std::vector<std::vector<Row>> rows;
    ASSERT_TRUE(WaitUntil(
        [&] {
            rows = ReadRecords(dir_ / "forecourt.db", journal);
            return rows[1].size() == 1 && journal == 0;
        },
        5s));
    EXPECT_FALSE(rows[1][0].moneyPreset);
    EXPECT_DOUBLE_EQ(rows[1][0].volume, Pump(1).volume);
    ASSERT_TRUE(rows[1][0].metered);
    EXPECT_DOUBLE_EQ(rows[1][0].amount, *rows[1][0].metered);
}

TEST_F(SaleCheckTest, EverySaleChainsExactlyThroughStopsRestartsAndKills) {
    const unsigned seed = std::random_device{}();
    std::cout << "random seed " << seed << std::endl;
    std::mt19937 random(seed);
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return !Token().empty() && Serving(); }, 20s));
    std::atomic<bool> done{false};
    std::thread killer(
        [&, own = static_cast<unsigned>(random())] { Kill(std::mt19937(own), done); });
    std::vector<std::thread> drivers;
    for (int d = 1; d <= kDispensers; ++d) {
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
    const std::string db = dir_ / "forecourt.db";
    int journal = -1;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto rows = ReadRecords(db, journal);
            std::size_t total = 0;
            for (const auto& r : rows) {
                total += r.size();
            }
            return Serving() && journal == 0 && total >= static_cast<std::size_t>(observed_.load());
        },
        20s));
    EXPECT_EQ(service_->Stop(SIGTERM), 0);
    const auto rows = ReadRecords(db, journal);
    EXPECT_EQ(journal, 0);
    std::cout << kills_.load() << " kills, " << observed_.load() << " deliveries" << std::endl;
    EXPECT_GE(kills_.load(), kKillsAtLeast);
    for (int d = 1; d <= kDispensers; ++d) {
        SCOPED_TRACE("dispenser " + std::to_string(d));
        const auto& want = metered_[static_cast<std::size_t>(d)];
        const auto& got = rows[static_cast<std::size_t>(d)];
        if (got.size() != want.size()) {
            // Side by side, so that the gap or the double shows.
            for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
                std::cout << "  " << i << ": ";
                if (i < want.size()) {
                    std::cout << "metered " << want[i].volume << " l " << want[i].money << " | ";
                }
                if (i < got.size()) {
                    const Row& r = got[i];
                    std::cout << "record " << r.id << (r.recovered ? " (recovered) " : " ")
                              << r.volume << " l " << r.amount << " " << r.started << " - "
                              << r.ended << " " << r.before.dump() << " -> " << r.after.dump();
                }
                std::cout << "\n";
            }
        }
        ASSERT_EQ(got.size(), want.size()) << "a gap or a double";
        double volumes = 0.0;
        double money = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            const Row& r = got[i];
            EXPECT_DOUBLE_EQ(r.volume, want[i].volume);
            ASSERT_TRUE(r.metered);
            EXPECT_DOUBLE_EQ(*r.metered, want[i].money);
            const bool asPreset =
                r.moneyPreset && std::fabs(static_cast<long double>(*r.moneyPreset) -
                                           static_cast<long double>(*r.metered)) < 0.11L;
            EXPECT_DOUBLE_EQ(r.amount, asPreset ? *r.moneyPreset : *r.metered);
            ASSERT_TRUE(r.unitPrice);
            EXPECT_DOUBLE_EQ(*r.unitPrice, kPrice);
            EXPECT_NEAR(*r.unitPrice * r.volume, *r.metered, 0.005 + 1e-9);
            if (i == 0) {
                EXPECT_EQ(Counter(r.before, "first"), 0.0);
            } else {
                EXPECT_EQ(r.before, got[i - 1].after) << "the chain breaks";
            }
            volumes += r.volume;
            money += *r.metered;
        }
        if (got.empty()) {
            continue;
        }
        const double volumeGrowth =
            Counter(got.back().after, "first") - Counter(got[0].before, "first");
        const double moneyGrowth =
            Counter(got.back().after, "second") - Counter(got[0].before, "second");
        EXPECT_NEAR(volumes, volumeGrowth, kCounterStep + 1e-6);
        EXPECT_NEAR(money, moneyGrowth, kCounterStep + 1e-6);
        EXPECT_NEAR(volumes, Pump(d).volumeTotals[0], 1e-6)
            << "against the dispenser's exact counter";
    }
}

}  // namespace
}  // namespace vm30::forecourt::test
