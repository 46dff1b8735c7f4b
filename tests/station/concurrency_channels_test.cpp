// Many channels at once: one driver object serving 20 channels from 20
// threads, each channel on its own simulated line (pseudo-terminal, serial
// dispatcher, simulator), thousands of exchanges per channel; and several
// driver objects sharing one dispatcher. Every figure is checked against the
// simulated dispenser that answered, so a reply that reached the wrong
// channel, a link state or money preset written for another channel, or a
// race in the dispatcher shows as a wrong value (and under ThreadSanitizer
// as a reported race).
//
// CTest labels: threads
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/PumpStates.h"
#include "simulator/Clock.h"
#include "tests/support/StationRig.h"

namespace vm30::test {
namespace {

using namespace std::chrono_literals;
using station::LineOptions;
using station::SerialDispatcher;

constexpr int kChannels = 20;
constexpr int kDispenser = 7;

// No faults here, so a timeout is a failure: wide limits keep a loaded
// machine (or a sanitizer) from turning slowness into false alarms.
LineOptions CalmLine() {
    LineOptions options;
    options.responseTimeout = 3s;
    options.byteTimeout = 1s;
    return options;
}

sim::LineConfig LineFor(std::uint8_t driverConfig) {
    sim::LineConfig config = sim::LineConfig::FromDriverConfig(driverConfig);
    config.dispensers = {kDispenser};
    config.timeFactor = 200.0;  // the closing deliveries take a fraction of a second
    return config;
}

// The first mismatch a worker thread saw; the test reports it per channel.
class Findings {
public:
    void Note(int channel, const std::string& what) {
        const std::lock_guard guard(mutex_);
        if (first_[static_cast<std::size_t>(channel)].empty()) {
            first_[static_cast<std::size_t>(channel)] = what;
        }
    }
    [[nodiscard]] std::string Of(int channel) const {
        const std::lock_guard guard(mutex_);
        return first_[static_cast<std::size_t>(channel)];
    }

private:
    mutable std::mutex mutex_;
    std::array<std::string, kChannels + 1> first_{};
};

template <typename T>
std::string Mismatch(const char* what, int iteration, const T& got, const T& want) {
    std::ostringstream text;
    text.precision(12);
    text << what << " at iteration " << iteration << ": got " << got << ", want " << want;
    return text.str();
}

bool Near(double got, double want) { return std::fabs(got - want) < 1e-6; }

// One channel's work: totals, prices, price levels, state and money
// presets, each checked against the dispenser that answered and against the
// driver's own tables. Returns the number of exchanges made.
int ExerciseChannel(TVM30& driver, sim::DispenserLine& line, int channel, int iterations,
                    int amountScale, Findings& findings) {
    int exchanges = 0;
    try {
        for (int i = 0; i < iterations; ++i) {
            const int nozzle = 1 + i % 6;
            const int level = i % 2;

            // A total that names channel and iteration: a reply from another
            // line or an older exchange cannot match it.
            const double total = channel * 10000.0 + i + 0.5;
            driver.SetTotal(channel, kDispenser, nozzle, total, 0, 0, 0);
            double first = -1;
            double second = -1;
            driver.ReadTotals(channel, kDispenser, nozzle, first, second, 0, 0);
            exchanges += 3;
            if (!Near(first, total)) {
                findings.Note(channel, Mismatch("first counter", i, first, total));
                return exchanges;
            }

            const double price = channel + (i % 100) / 100.0;
            driver.SetPrice(channel, kDispenser, nozzle, level, 0, price);
            driver.SelectPriceLevel(channel, kDispenser, level);
            DispenserState state{};
            driver.GetState(static_cast<std::uint8_t>(channel), kDispenser, 0, state);
            exchanges += 3;
            const auto view = line.View(kDispenser);
            const int field = static_cast<int>(std::lround(price * 100.0));
            if (view->nozzles[static_cast<std::size_t>(nozzle - 1)]
                        .priceField[static_cast<std::size_t>(level)] != field ||
                view->priceLevel != level) {
                findings.Note(
                    channel,
                    Mismatch("price field", i,
                             static_cast<int>(view->nozzles[static_cast<std::size_t>(nozzle - 1)]
                                                  .priceField[static_cast<std::size_t>(level)]),
                             field));
                return exchanges;
            }
            if (state.StatusByte != view->hostStatus || state.PumpState != 0) {
                findings.Note(channel,
                              Mismatch("status byte", i, static_cast<int>(state.StatusByte),
                                       static_cast<int>(view->hostStatus)));
                return exchanges;
            }

            const double amount = channel + (i % 10) / 10.0;
            driver.PresetAmount(channel, kDispenser, 0, 0, amount);
            double money = -1;
            const double volume = driver.ReadDelivery(channel, kDispenser, money);
            exchanges += 2;
            const auto after = line.View(kDispenser);
            const auto wanted = static_cast<std::uint64_t>(std::llround(amount * amountScale));
            if (after->pending.kind != sim::PresetKind::Money || after->pending.value != wanted) {
                findings.Note(channel,
                              Mismatch("preset at the dispenser", i, after->pending.value, wanted));
                return exchanges;
            }
            if (driver.GetPresetAmount(channel, kDispenser) != static_cast<long double>(amount)) {
                findings.Note(
                    channel,
                    Mismatch("stored money preset", i,
                             static_cast<double>(driver.GetPresetAmount(channel, kDispenser)),
                             amount));
                return exchanges;
            }
            if (volume != 0.0 || money != 0.0 ||
                driver.GetLinkStateOf(static_cast<std::uint8_t>(channel)) != 1) {
                findings.Note(channel, Mismatch("idle readout", i, volume + money, 0.0));
                return exchanges;
            }
        }
    } catch (const std::exception& error) {
        findings.Note(channel, std::string("raised: ") + error.what());
    }
    return exchanges;
}

// A whole delivery by money on one channel: the readout shows the preset,
// and both totals grew by exactly what the dispenser delivered.
void DeliverOnChannel(TVM30& driver, sim::DispenserLine& line, int channel, Findings& findings) {
    try {
        const double amount = 20.0 + channel;
        driver.SelectPriceLevel(channel, kDispenser, 0);
        driver.SetPrice(channel, kDispenser, 1, 0, 0, 1.5 + channel / 100.0);
        driver.PresetAmount(channel, kDispenser, 0, 0, amount);
        const std::uint64_t volumeBefore = line.View(kDispenser)->nozzles[0].volumeTotal;
        driver.StartDispenser(channel, kDispenser, 0);
        DispenserState state{};
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            std::this_thread::sleep_for(5ms);
            driver.GetState(static_cast<std::uint8_t>(channel), kDispenser, 0, state);
        } while (state.PumpState != static_cast<std::uint8_t>(sim::PumpState::Finished) &&
                 std::chrono::steady_clock::now() < deadline);
        double money = -1;
        const double volume = driver.ReadDelivery(channel, kDispenser, money);
        double first = -1;
        double second = -1;
        driver.ReadTotals(channel, kDispenser, 1, first, second, 0, 0);
        const auto view = line.View(kDispenser);
        if (state.PumpState != static_cast<std::uint8_t>(sim::PumpState::Finished)) {
            findings.Note(channel, "delivery did not finish");
        } else if (money != amount) {
            findings.Note(channel, Mismatch("delivered money", 0, money, amount));
        } else if (!Near(volume, Litres(view->volume))) {
            findings.Note(channel, Mismatch("delivered volume", 0, volume, Litres(view->volume)));
        } else if (view->nozzles[0].volumeTotal != volumeBefore + view->volume) {
            findings.Note(channel, "volume total did not grow by the delivered volume");
        } else if (!Near(first, FirstCounterReading(view->nozzles[0].volumeTotal)) ||
                   !Near(second, SecondCounterReading(view->nozzles[0].moneyTotal))) {
            findings.Note(channel, Mismatch("totals after the delivery", 0, first,
                                            FirstCounterReading(view->nozzles[0].volumeTotal)));
        }
    } catch (const std::exception& error) {
        findings.Note(channel, std::string("delivery raised: ") + error.what());
    }
}

class ConcurrencyTest : public ::testing::Test {
protected:
    void SetUpLines(const std::array<std::uint8_t, kChannels + 1>& configs) {
        for (int c = 1; c <= kChannels; ++c) {
            lines_[static_cast<std::size_t>(c)] = std::make_unique<SimulatedLine>(
                LineFor(configs[static_cast<std::size_t>(c)]), sim::SteadyClock::Instance());
            ASSERT_EQ(port_.AssignLine(static_cast<std::uint8_t>(c),
                                       lines_[static_cast<std::size_t>(c)]->server.DevicePath()),
                      0);
        }
    }
    sim::DispenserLine& Line(int channel) {
        return lines_[static_cast<std::size_t>(channel)]->line;
    }

    // Declared before the drivers: the module outlives every driver object,
    // the dispatcher every driver, the lines the dispatcher's use of them.
    LoadedModule module_;
    std::array<std::unique_ptr<SimulatedLine>, kChannels + 1> lines_{};
    SerialDispatcher port_{CalmLine()};
    Findings findings_;
};

TEST_F(ConcurrencyTest, OneDriverServesTwentyChannelsFromTwentyThreads) {
    constexpr std::uint8_t kConfig = 0x01;  // PriceScale 10, AmountScale 10
    constexpr int kIterations = 600;        // 8 exchanges each: 4800 per channel
    std::array<std::uint8_t, kChannels + 1> configs{};
    configs.fill(kConfig);
    SetUpLines(configs);
    const auto driver = module_.Create(kConfig, port_);
    for (int c = 1; c <= kChannels; ++c) {
        ASSERT_EQ(driver->OpenChannel(c), 0) << "channel " << c;
    }

    std::array<int, kChannels + 1> exchanges{};
    std::vector<std::thread> workers;
    for (int c = 1; c <= kChannels; ++c) {
        workers.emplace_back([&, c] {
            exchanges[static_cast<std::size_t>(c)] =
                ExerciseChannel(*driver, Line(c), c, kIterations, 10, findings_);
            DeliverOnChannel(*driver, Line(c), c, findings_);
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }

    for (int c = 1; c <= kChannels; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        EXPECT_EQ(findings_.Of(c), "");
        EXPECT_EQ(exchanges[static_cast<std::size_t>(c)], kIterations * 8);
        EXPECT_EQ(driver->GetLinkStateOf(static_cast<std::uint8_t>(c)), 1);
        // Each channel's money preset is its own closing delivery's.
        EXPECT_EQ(driver->GetPresetAmount(c, kDispenser), static_cast<long double>(20.0 + c));
        const auto statistics = port_.Statistics(static_cast<std::uint8_t>(c));
        EXPECT_EQ(statistics.timeouts + statistics.shortReplies + statistics.rejected +
                      statistics.ioErrors,
                  0U);
        EXPECT_GE(statistics.accepted, static_cast<std::uint64_t>(kIterations * 8));
    }
}

TEST_F(ConcurrencyTest, SeveralDriversShareOneDispatcher) {
    // Four owners with configurations of their own, five channels each; a
    // fifth driver reads every channel's totals and state between the
    // owner's commands. Calls for one channel never overlap (the channel's
    // lock), calls for different channels and drivers do.
    constexpr std::array<std::uint8_t, 4> kOwnerConfigs = {0x01, 0x02, 0x4A, 0x81};
    constexpr int kIterations = 300;
    std::array<std::uint8_t, kChannels + 1> configs{};
    for (int c = 1; c <= kChannels; ++c) {
        configs[static_cast<std::size_t>(c)] = kOwnerConfigs[static_cast<std::size_t>((c - 1) / 5)];
    }
    SetUpLines(configs);
    std::array<std::unique_ptr<TVM30>, 4> owners;
    for (std::size_t k = 0; k < owners.size(); ++k) {
        owners[k] = module_.Create(kOwnerConfigs[k], port_);
    }
    const auto reader = module_.Create(0x00, port_);
    std::array<std::mutex, kChannels + 1> turns;

    std::vector<std::thread> workers;
    for (int c = 1; c <= kChannels; ++c) {
        workers.emplace_back([&, c] {
            TVM30& owner = *owners[static_cast<std::size_t>((c - 1) / 5)];
            const int priceScale = owner.GetPriceScale();
            try {
                {
                    const std::lock_guard turn(turns[static_cast<std::size_t>(c)]);
                    owner.OpenChannel(c);
                }
                for (int i = 0; i < kIterations; ++i) {
                    const int nozzle = 1 + i % 6;
                    const double total = c * 1000.0 + i + 0.5;
                    const double price = (c * 10 + i % 10) / (10.0 * priceScale);
                    {
                        const std::lock_guard turn(turns[static_cast<std::size_t>(c)]);
                        owner.SetTotal(c, kDispenser, nozzle, total, 0, 0, 0);
                        owner.SetPrice(c, kDispenser, nozzle, 0, 0, price);
                        owner.PresetAmount(c, kDispenser, 0, 0, c);
                    }
                    double first = -1;
                    double second = -1;
                    DispenserState state{};
                    {
                        const std::lock_guard turn(turns[static_cast<std::size_t>(c)]);
                        reader->ReadTotals(c, kDispenser, nozzle, first, second, 0, 0);
                        reader->GetState(static_cast<std::uint8_t>(c), kDispenser, 0, state);
                    }
                    const auto view = Line(c).View(kDispenser);
                    const int field = c * 10 + i % 10;
                    if (!Near(first, total)) {
                        findings_.Note(
                            c, Mismatch("first counter read by the other driver", i, first, total));
                        return;
                    }
                    if (view->nozzles[static_cast<std::size_t>(nozzle - 1)].priceField[0] !=
                        field) {
                        findings_.Note(
                            c, Mismatch("price field", i,
                                        static_cast<int>(
                                            view->nozzles[static_cast<std::size_t>(nozzle - 1)]
                                                .priceField[0]),
                                        field));
                        return;
                    }
                    // Only the owner with the price-mode bit sends the
                    // price-mode command, and its flag shows in the state.
                    const bool priceMode = (state.StatusByte & protocol::kFlagHostPriceMode) != 0;
                    if (priceMode != owner.GetSendPriceMode() ||
                        state.StatusByte != view->hostStatus) {
                        findings_.Note(
                            c, Mismatch("status byte", i, static_cast<int>(state.StatusByte),
                                        static_cast<int>(view->hostStatus)));
                        return;
                    }
                }
            } catch (const std::exception& error) {
                findings_.Note(c, std::string("raised: ") + error.what());
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }

    for (int c = 1; c <= kChannels; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        EXPECT_EQ(findings_.Of(c), "");
        const auto ownerIndex = static_cast<std::size_t>((c - 1) / 5);
        for (std::size_t k = 0; k < owners.size(); ++k) {
            // Presets live in the driver that made them, on its own channels.
            EXPECT_EQ(owners[k]->GetPresetAmount(c, kDispenser),
                      k == ownerIndex ? static_cast<long double>(c) : 0.0L)
                << "owner " << k;
            EXPECT_EQ(owners[k]->GetLinkStateOf(static_cast<std::uint8_t>(c)), 1);
        }
        EXPECT_EQ(reader->GetPresetAmount(c, kDispenser), 0.0L);
        EXPECT_EQ(reader->GetLinkStateOf(static_cast<std::uint8_t>(c)), 1);
    }
}

}  // namespace
}  // namespace vm30::test
