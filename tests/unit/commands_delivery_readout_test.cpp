// Readout of the running delivery, with the stored money preset reported
// when the dispenser's money comes within tolerance of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "support/CommandRig.h"

namespace vm30::test {
namespace {

constexpr std::uint8_t kScale1 = 0x00;
constexpr std::uint8_t kScale10 = 0x01;
constexpr std::uint8_t kScale100 = 0x02;
constexpr std::uint8_t kScale1000 = 0x4E;

// The 15 data bytes of a transaction reply: money field, volume field and
// three bytes that are not read.
Bytes Transaction(std::uint64_t money, std::uint64_t volume, std::uint8_t filler = 0x00) {
    return Concat(Concat(Packed(money, 6), Packed(volume, 6)), {filler, filler, filler});
}

struct Reading {
    double volume = 7.0;  // 7 marks "not written"
    double money = 7.0;
};

// Both readouts on one driver, one after the other, each with its own reply.
void ReadBoth(Rig& rig, const Bytes& data, Reading& pair, Reading& single) {
    rig.ReplyWith(data);
    rig.driver.ReadDeliveryPair(2, 7, pair.volume, pair.money);
    rig.ReplyWith(data);
    single.volume = rig.driver.ReadDelivery(2, 7, single.money);
}

TEST(DeliveryReadout, RequestFrame) {
    Rig rig;
    double volume = 0;
    double money = 0;
    rig.driver.ReadDeliveryPair(2, 7, volume, money);
    static_cast<void>(rig.driver.ReadDelivery(20, 32, money));
    const std::vector<Sent> expected{
        {2, {0xAA, 0x07, 0x01, 0x00, 0xF8}, 20},
        {20, RequestFrame({0x32, 0x01, 0x00}), 20},
    };
    EXPECT_EQ(rig.Transfers(), expected);
}

TEST(DeliveryReadout, DecodingAndScaling) {
    struct Case {
        const char* name;
        std::uint8_t config;
        Bytes data;
        double volume;
        double money;
    };
    const Bytes example{0x00, 0x00, 0x50, 0x34, 0x12, 0x00, 0x00, 0x00,
                        0x70, 0x56, 0x04, 0x00, 0x00, 0x00, 0x00};
    Bytes noisy = example;  // data bytes 12..14 are not read
    noisy[12] = 0xFF;
    noisy[13] = 0xEE;
    noisy[14] = 0xDD;
    const Case cases[] = {
        {"example at 100", kScale100, example, 45.67, 123.45},
        {"example at 10", kScale10, example, 45.67, 1234.5},
        {"example at 1", kScale1, example, 45.67, 12345},
        {"example at 1000", kScale1000, example, 45.67, 12.345},
        {"bytes 12..14 ignored", kScale100, noisy, 45.67, 123.45},
        // A nibble above 9 counts with its value: 0x1A is 1 x 10 + 10 = 20.
        {"nibbles not checked", kScale100, Bytes{0, 0, 0, 0x1A, 0, 0, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0},
         2e-6, 2.0},
        {"largest fields", kScale1, Transaction(999999999999, 999999999999), 99999.9999999,
         9999999.99999},
        {"zero", kScale100, Transaction(0, 0), 0, 0},
        // Divisions in extended precision, then stored as doubles: these
        // differ in the last bit from a division carried out in doubles.
        {"money F=1100003 at 100", kScale100, Transaction(1100003, 0), 0, 0x1.c28facb0cd92cp-4},
        {"volume F=10549", kScale100, Transaction(0, 10549), 0x1.148924009048cp-10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.config);
        Reading pair;
        Reading single;
        Step step;
        step.reply = ReplyFrame(0xEE, 0xDD, c.data);  // header bytes are not read either
        rig.port.script.push_back(step);
        rig.driver.ReadDeliveryPair(2, 7, pair.volume, pair.money);
        rig.port.script.push_back(step);
        single.volume = rig.driver.ReadDelivery(2, 7, single.money);
        EXPECT_EQ(pair.volume, c.volume);
        EXPECT_EQ(pair.money, c.money);
        EXPECT_EQ(single.volume, c.volume);
        EXPECT_EQ(single.money, c.money);
    }
    // The two precision cases do discriminate.
    EXPECT_NE(1100003.0 / 100 / 100000, 0x1.c28facb0cd92cp-4);
    EXPECT_NE(10549.0 / 10000000, 0x1.148924009048cp-10);
}

// How the stored preset replaces the computed money (AmountScale 100; a
// money field of F gives F / 10^7).
TEST(DeliveryReadout, PresetSubstitution) {
    enum class Preset : std::uint8_t { None, Amount, Volume, AmountElsewhere };
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // The double 0.11 lies above the extended 0.11 by this tiny amount,
    // itself a double: as a preset it puts a money of 0.11 exactly the
    // tolerance away.
    constexpr double kExactlyTolerance =
        static_cast<double>(static_cast<long double>(0.11) - 0.11L);
    static_assert(kExactlyTolerance > 0 &&
                  static_cast<long double>(0.11) - kExactlyTolerance == 0.11L);
    struct Case {
        const char* name;
        Preset preset;
        double amount;
        std::uint64_t field;
        double expected;
    };
    const Case cases[] = {
        {"499.90 within", Preset::Amount, 500, 4999000000, 500},
        {"500.10 within", Preset::Amount, 500, 5001000000, 500},
        {"499.95 within", Preset::Amount, 500, 4999500000, 500},
        {"500 itself", Preset::Amount, 500, 5000000000, 500},
        {"499.89 beyond", Preset::Amount, 500, 4998900000, 499.89},
        {"500.11 beyond", Preset::Amount, 500, 5001100000, 500.11},
        {"123.40 to 123.45", Preset::Amount, 123.45, 1234000000, 123.45},
        {"no preset, 0.10", Preset::None, 0, 1000000, 0},
        {"no preset, 0.05", Preset::None, 0, 500000, 0},
        {"no preset, 0.11", Preset::None, 0, 1100000, 0.11},
        // A difference of exactly the tolerance is not less than it.
        {"difference exactly 0.11", Preset::Amount, kExactlyTolerance, 1100000, 0.11},
        {"difference just below 0.11", Preset::Amount, 2 * kExactlyTolerance, 1100000,
         2 * kExactlyTolerance},
        {"volume preset, 0.10", Preset::Volume, 0, 1000000, 0},
        {"volume preset, 499.95", Preset::Volume, 0, 4999500000, 499.95},
        {"preset on other entries only", Preset::AmountElsewhere, 500, 4999500000, 499.95},
        // A preset that failed in the encoding is still stored.
        {"NaN preset", Preset::Amount, kNaN, 500000, 0.05},
        {"minus infinity preset", Preset::Amount, -kInf, 500000, 0.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(kScale100);
        switch (c.preset) {
            case Preset::None:
                break;
            case Preset::Amount:
                static_cast<void>(Capture([&] { rig.driver.PresetAmount(2, 7, 0, 0, c.amount); }));
                break;
            case Preset::Volume:
                rig.driver.PresetAmount(2, 7, 0, 0, 500);
                rig.driver.PresetVolume(2, 7, 0, 0, 10);
                break;
            case Preset::AmountElsewhere:
                rig.driver.PresetAmount(2, 8, 0, 0, c.amount);
                rig.driver.PresetAmount(3, 7, 0, 0, c.amount);
                rig.driver.PresetAmount(1, 7, 0, 0, c.amount);
                break;
        }
        // Twice each: a readout does not clear the stored preset.
        for (int round = 0; round < 2; ++round) {
            Reading pair;
            Reading single;
            ReadBoth(rig, Transaction(c.field, 123456789), pair, single);
            EXPECT_EQ(pair.money, c.expected);
            EXPECT_EQ(single.money, c.expected);
            EXPECT_EQ(pair.volume, 12.3456789);
            EXPECT_EQ(single.volume, 12.3456789);
        }
    }
}

// Decoded only when the link state is 1 after the readout's own exchange;
// otherwise both values are 0 and nothing is raised.
TEST(DeliveryReadout, DecodedOnlyWhenLinkStateIsOneAfterTheExchange) {
    struct Case {
        std::uint8_t before;
        std::uint8_t after;
        bool decoded;
    };
    for (const Case c :
         {Case{1, 0, false}, Case{1, 2, false}, Case{0, 1, true}, Case{3, 1, true}}) {
        SCOPED_TRACE(::testing::Message()
                     << "before " << int{c.before} << " after " << int{c.after});
        Rig rig(kScale100);
        rig.driver.PresetAmount(2, 7, 0, 0, 0.05);  // would turn a 0 money into 0.05
        rig.driver.SetLinkStateOf(2, c.before);
        rig.driver.SetLinkStateOf(3, 0);  // another channel does not matter
        rig.ReplyWith(Transaction(1234500000, 456700000), c.after);
        Reading pair;
        rig.driver.ReadDeliveryPair(2, 7, pair.volume, pair.money);
        rig.ReplyWith(Transaction(1234500000, 456700000), c.after);
        Reading single;
        single.volume = rig.driver.ReadDelivery(2, 7, single.money);
        for (const Reading& r : {pair, single}) {
            EXPECT_EQ(r.volume, c.decoded ? 45.67 : 0.0);
            EXPECT_EQ(r.money, c.decoded ? 123.45 : 0.0);
        }
    }
}

TEST(DeliveryReadout, FailuresLeaveBothValuesZero) {
    struct Case {
        const char* name;
        std::int32_t channel;
        std::int32_t dispenser;
        int failure;  // 0: none, 1: code, 2: raised
        Outcome outcome;
        std::size_t sent;
    };
    const Case cases[] = {
        {"dispenser 33", 2, 33, 0, Raises(msg::kBadDispenser), 0},
        {"dispenser 0", 2, 0, 0, Raises(msg::kBadDispenser), 0},
        {"dispenser -1", 2, -1, 0, Raises(msg::kBadDispenser), 0},
        {"dispenser before channel", 0, 33, 0, Raises(msg::kBadDispenser), 0},
        {"channel 0", 0, 7, 0, Raises(msg::kBadChannel), 0},
        {"channel 21", 21, 7, 0, Raises(msg::kBadChannel), 0},
        {"exchange returns a code", 2, 7, 1, SerialIO(msg::kReadFailed), 1},
        {"exchange raises", 2, 7, 2, SerialIO(msg::kReadFailed), 1},
    };
    for (const auto& c : cases) {
        for (const bool pairForm : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.name << (pairForm ? ", pair" : ", single"));
            Rig rig(kScale100);
            rig.driver.PresetAmount(2, 7, 0, 0, 0.05);
            rig.port.calls.clear();
            const DriverSnapshot before(rig.driver);
            if (c.failure == 1) {
                rig.FailWithCode(8);
            } else if (c.failure == 2) {
                rig.FailByRaising();
            }
            Reading r;
            const Outcome outcome = Capture([&] {
                if (pairForm) {
                    rig.driver.ReadDeliveryPair(c.channel, c.dispenser, r.volume, r.money);
                } else {
                    r.volume = rig.driver.ReadDelivery(c.channel, c.dispenser, r.money);
                }
            });
            EXPECT_EQ(outcome, c.outcome);
            EXPECT_EQ(r.money, 0.0);
            if (pairForm) {
                EXPECT_EQ(r.volume, 0.0);
            }
            EXPECT_EQ(rig.Transfers().size(), c.sent);
            EXPECT_TRUE(DriverSnapshot(rig.driver) == before);
        }
    }
}

// ReadDelivery is a readout of its own, not a forwarder: replacing
// ReadDeliveryPair in a derived class does not change it.
TEST(DeliveryReadout, SingleFormDoesNotGoThroughThePairForm) {
    class Replacing final : public internal::LocalDriver {
    public:
        using LocalDriver::LocalDriver;
        int calls = 0;
        void ReadDeliveryPair(std::int32_t, std::int32_t, double& volume, double& money) override {
            ++calls;
            volume = -1;
            money = -1;
        }
    };
    ScriptedDispatcher port;
    Replacing replacing(kScale100, 0, &port);
    TVM30& driver = replacing;
    port.QueueData(Transaction(1234500000, 456700000));
    double money = 0;
    EXPECT_EQ(driver.ReadDelivery(2, 7, money), 45.67);
    EXPECT_EQ(money, 123.45);
    EXPECT_EQ(replacing.calls, 0);
}

}  // namespace
}  // namespace vm30::test
