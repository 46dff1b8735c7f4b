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
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "forecourt/SimulatedChannel.h"
#include "tests/forecourt/ForecourtRig.h"
#include "tests/forecourt/KilledServiceRig.h"

namespace vm30::forecourt::test {
namespace {

constexpr int kDeliveries = 300;
constexpr int kKillsAtLeast = 15;
constexpr double kCounterStep = 0.1;  // both counters reach the host with one decimal
constexpr double kMoneyPresets[] = {0.05, 0.10, 0.25, 0.50, 1.00, 2.37, 15.05, 27.40, 49.99};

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

class SaleCheckTest : public KilledServiceRig {
protected:
    SaleCheckTest() : KilledServiceRig("info", "") {}

    // Every record per dispenser in id order, and how many journal entries
    // are left.
    std::vector<std::vector<Row>> ReadRecords(int& journal) const {
        std::vector<std::vector<Row>> rows(kDispensers + 1);
        journal = ReadDatabase(
            "SELECT dispenser, volume, amount, metered_amount, unit_price, preset_kind, "
            "preset_value, totals_before, totals_after, id, recovered, started_at, ended_at "
            "FROM transactions ORDER BY id",
            [&](sqlite3_stmt* select) {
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
            });
        return rows;
    }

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
        Trace("pump " + std::to_string(dispenser) + ": authorize " + body + " -> " +
              std::to_string(status));
        if (!Reached(dispenser, before, status == 200)) {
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
            Book(dispenser, after);
            Trace("pump " + std::to_string(dispenser) + ": delivered " +
                  std::to_string(after.volume) + " l " + std::to_string(after.money));
        }
        return true;
    }

    void Drive(int dispenser, std::mt19937 random) {
        // Only a guard: the run ends once both goals are met (about 10 s
        // natively, 25 s under ThreadSanitizer on an idle machine).
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (Going(kDeliveries, kKillsAtLeast, deadline)) {
            if (!DeliverOnce(dispenser, random)) {
                std::this_thread::sleep_for(20ms);
            }
        }
    }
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
            rows = ReadRecords(journal);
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
    RunUnderKills(random, 4, [this](int d, std::mt19937 own) { Drive(d, own); });
    ASSERT_GE(observed_.load(), kDeliveries) << "the deliveries did not get done in time";
    SettleAndStop();
    int journal = -1;
    const auto rows = ReadRecords(journal);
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
