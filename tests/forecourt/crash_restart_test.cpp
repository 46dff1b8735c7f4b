// kill -9 of the service at random moments while 50 deliveries run, the
// service restarted at once each time: every delivery is in the database
// exactly once, with the figures the simulated dispenser itself counted.
// The simulator lives in this process, so it carries on while the service
// is dead, as dispensers do.
//
// CTest labels: threads
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <iostream>
#include <random>
#include <thread>

#include "forecourt/SimulatedChannel.h"
#include "tests/forecourt/ForecourtRig.h"
#include "tests/forecourt/KilledServiceRig.h"

namespace vm30::forecourt::test {
namespace {

constexpr int kDeliveries = 50;
// Deliveries go on until the service has died at least this often.
constexpr int kKillsAtLeast = 5;

class CrashRestartTest : public KilledServiceRig {
protected:
    CrashRestartTest()
        : KilledServiceRig(
              "warn", "[[channel.nozzle]]\nnumber = 2\ngrade = \"A-92\"\nprices = [48.9, 49.5]\n") {
    }

    // Rows of the transactions table, per dispenser in id order; how many
    // there are, how many were completed after a restart, and how many
    // journal entries are left.
    std::vector<std::vector<Metered>> Recorded(int& total, int& recovered, int& journal) const {
        std::vector<std::vector<Metered>> rows(kDispensers + 1);
        total = recovered = 0;
        journal = ReadDatabase(
            "SELECT dispenser, volume, amount, recovered FROM transactions ORDER BY id",
            [&](sqlite3_stmt* select) {
                const int dispenser = sqlite3_column_int(select, 0);
                if (dispenser >= 1 && dispenser <= kDispensers) {
                    rows[static_cast<std::size_t>(dispenser)].push_back(
                        {sqlite3_column_double(select, 1), sqlite3_column_double(select, 2)});
                }
                recovered += sqlite3_column_int(select, 3);
                ++total;
            });
        return rows;
    }

    // One dispenser's share of the deliveries: authorise, and take the
    // simulator's figures once it has finished. An authorisation whose
    // answer was lost to a kill counts only if the dispenser delivered.
    void Drive(int dispenser, std::mt19937 random) {
        const auto deadline = std::chrono::steady_clock::now() + 150s;
        while (Going(kDeliveries, kKillsAtLeast, deadline)) {
            const SimulatedPump before = Pump(dispenser);
            const int litres = 1 + static_cast<int>(random() % 4);
            const int status =
                Post(dispenser, "authorize", "{\"volume\": " + std::to_string(litres) + "}");
            if (!Reached(dispenser, before, status == 200)) {
                std::this_thread::sleep_for(20ms);
                continue;  // it never reached the dispenser: try again
            }
            const auto delivered = [&] {
                const SimulatedPump now = Pump(dispenser);
                return now.volumeTotals[0] > before.volumeTotals[0] && now.state == 5;
            };
            ASSERT_TRUE(WaitUntil(delivered, 10s)) << "dispenser " << dispenser;
            Book(dispenser, Pump(dispenser));
        }
    }
};

TEST_F(CrashRestartTest, EveryDeliveryIsRecordedOnceWithTheDispensersFigures) {
    const unsigned seed = std::random_device{}();
    std::cout << "random seed " << seed << std::endl;
    std::mt19937 random(seed);
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return !Token().empty(); }));
    RunUnderKills(random, 0, [this](int d, std::mt19937 own) { Drive(d, own); });
    ASSERT_GE(observed_.load(), kDeliveries) << "the deliveries did not get done in time";
    SettleAndStop();
    int total = 0;
    int recovered = 0;
    int journal = 0;
    const auto rows = Recorded(total, recovered, journal);
    std::cout << kills_.load() << " kills, " << total << " transactions, " << recovered
              << " completed after a restart" << std::endl;
    EXPECT_GE(kills_.load(), kKillsAtLeast);
    EXPECT_EQ(total, observed_.load());
    EXPECT_EQ(journal, 0);
    // Every sale the kills cut off has been ended by a later run: none is
    // left authorised or fuelling for ever.
    int open = -1;
    static_cast<void>(ReadDatabase("SELECT count(*) FROM sales WHERE ended_at IS NULL",
                                   [&](sqlite3_stmt* row) { open = sqlite3_column_int(row, 0); }));
    EXPECT_EQ(open, 0);
    for (int d = 1; d <= kDispensers; ++d) {
        const auto& want = metered_[static_cast<std::size_t>(d)];
        const auto& got = rows[static_cast<std::size_t>(d)];
        ASSERT_EQ(got.size(), want.size()) << "dispenser " << d;
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_DOUBLE_EQ(got[i].volume, want[i].volume) << "dispenser " << d << " #" << i;
            EXPECT_DOUBLE_EQ(got[i].money, want[i].money) << "dispenser " << d << " #" << i;
        }
    }
}

}  // namespace
}  // namespace vm30::forecourt::test
