// Delivery presets by volume and by money, and the money preset memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/CommandRig.h"

namespace vm30::test {
namespace {

// NaN compares false with everything, so a check written as "greater than the limit" lets it
// through. The failure tables rely on that to reach the encoding step with a value that cannot be
// encoded.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr std::uint8_t kScale1 = 0x00;     // AmountScale 1
constexpr std::uint8_t kScale10 = 0x01;    // AmountScale 10 (from PriceScale)
constexpr std::uint8_t kScale100 = 0x02;   // AmountScale 100 (from PriceScale)
// Differs only in bit 3 from 0x46, which the money table uses for AmountScale 10, so the amount
// exponent goes from 1 to 3 while the low two bits stay at 2.
constexpr std::uint8_t kScale1000 = 0x4E;  // AmountScale 1000 (bit 6, exponent 3)

// Zero-based index into the snapshot's presets, channel by channel: channel 2, dispenser 7 gives 1
// * kDispenserCount + 6. Both arguments must be at least 1, because a 0 would wrap to a huge
// unsigned index. The out-of-range rows below therefore look up (2, 7) and not their own numbers.
std::size_t Entry(int channel, int dispenser) {
    return static_cast<std::size_t>(channel - 1) * kDispenserCount +
           static_cast<std::size_t>(dispenser - 1);
}

// Plain == would report a stored NaN as different from itself, and the money case with NaN does
// leave one in the memory.
bool SameValue(long double a, long double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(Presets, VolumeFrames) {
    struct Case {
        double volume;
        Bytes field;
    };
    // The volume is rounded to a whole number and sent as four decimal digits, two per byte, low
    // pair first: 950 is 0950 and goes out as 50 09, and 123.456 becomes 0123, so 23 01.
    const Case cases[] = {
        {950, {0x50, 0x09}},  {7, {0x07, 0x00}},     {0, {0x00, 0x00}},
        {12.5, {0x12, 0x00}},  // halves go to the even neighbour
        {13.5, {0x14, 0x00}}, {949.5, {0x50, 0x09}}, {0.5, {0x00, 0x00}},
        {1.5, {0x02, 0x00}},  {0.4, {0x00, 0x00}},   {123.456, {0x23, 0x01}},
        {-0.5, {0x00, 0x00}},  // rounds to 0, which fits
        {-0.4, {0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "volume " << c.volume);
        // A new rig per row keeps the transfer list down to the one frame of that row.
        Rig rig;
        rig.driver.PresetVolume(2, 7, 0, 0, c.volume);
        EXPECT_EQ(rig.Transfers(),
                  (std::vector<Sent>{{2, RequestFrame(Concat({0x07, 0x06, 0x02}, c.field)), 5}}));
    }
    Rig rig;
    rig.driver.PresetVolume(2, 7, 0, 0, 950);
    // Written out byte by byte so that the test does not depend on RequestFrame alone. The last
    // byte brings the sum of the bytes after 0xAA to a multiple of 256: 07+06+02+50+09 is 0x68,
    // and 0x68 + 0x98 is 0x100.
    EXPECT_EQ(rig.Transfers()[0].frame, (Bytes{0xAA, 0x07, 0x06, 0x02, 0x50, 0x09, 0x98}));
}

TEST(Presets, MoneyFrames) {
    struct Case {
        std::uint8_t config;
        double amount;
        Bytes field;
    };
    // The amount is multiplied by the AmountScale, rounded half to even and sent as six decimal
    // digits, low pair first. At scale 100, 123.45 becomes 12345, written 012345, so 45 23 01; at
    // scale 1 the amount 8800 stays 008800, so 00 88 00.
    const Case cases[] = {
        {kScale100, 123.45, {0x45, 0x23, 0x01}},
        {kScale100, 8800, {0x00, 0x00, 0x88}},
        {kScale100, 500, {0x00, 0x00, 0x05}},
        {kScale100, 0, {0x00, 0x00, 0x00}},
        {kScale100, -0.004, {0x00, 0x00, 0x00}},  // scaled -0.4 rounds to 0
        {kScale1, 8800, {0x00, 0x88, 0x00}},
        {kScale1, 12.5, {0x12, 0x00, 0x00}},
        {kScale1, 13.5, {0x14, 0x00, 0x00}},
        // The product is formed in extended precision: the double nearest
        // 0.15 lies below it, so 10 x 0.15 is just below 1.5 and rounds to
        // 1 (a product rounded to a double first would be 1.5 and give 2).
        {kScale10, 0.15, {0x01, 0x00, 0x00}},
        {kScale10, 0.25, {0x02, 0x00, 0x00}},  // exactly 2.5: to the even 2
        {0x46, 123.4, {0x34, 0x12, 0x00}},     // AmountScale 10 beside PriceScale 100
        {kScale1000, 999.999, {0x99, 0x99, 0x99}},
        {0x03, 12.345, {0x45, 0x23, 0x01}},  // price exponent 3, bit 6 clear: 1000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "config " << int{c.config} << " amount " << c.amount);
        Rig rig(c.config);
        rig.driver.PresetAmount(2, 7, 0, 0, c.amount);
        EXPECT_EQ(rig.Transfers(),
                  (std::vector<Sent>{{2, RequestFrame(Concat({0x07, 0x05, 0x03}, c.field)), 5}}));
        // Stored unscaled, the double's own value in extended precision.
        EXPECT_EQ(rig.driver.GetPresetAmount(2, 7), static_cast<long double>(c.amount));
    }
    Rig rig(kScale100);
    rig.driver.PresetAmount(2, 7, 0, 0, 500);
    // 500 at scale 100 is 050000. The bytes after 0xAA sum to 0x14, and 0xEC completes them to
    // 0x100.
    EXPECT_EQ(rig.Transfers()[0].frame, (Bytes{0xAA, 0x07, 0x05, 0x03, 0x00, 0x00, 0x05, 0xEC}));
}

// What the entry for channel 2, dispenser 7 holds after the call: still the seeded 300, cleared to
// 0, or the value passed in.
enum class Stored : std::uint8_t { Unchanged, Zero, Value };

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): rows in argument order
struct FailureCase {
    const char* name;
    std::uint8_t config;
    std::int32_t channel;
    std::int32_t dispenser;
    // A volume or an amount, depending on the flag given to RunFailureCase.
    double value;
    int failure;  // 0: none, 1: transfer returns a code, 2: transfer raises
    Outcome outcome;
    Stored stored;
    // True once the command reaches the exchange, even if the exchange then fails.
    bool sent;
};

// Runs one case on channel 2 / dispenser 7 after a money preset of 300 has
// been stored there; every other entry and link state must stay as it was.
void RunFailureCase(const FailureCase& c, bool volume) {
    SCOPED_TRACE(c.name);
    Rig rig(c.config);
    // The seed is neither 0 nor any value in the tables, so an untouched, a cleared and an
    // overwritten entry can be told apart.
    rig.driver.PresetAmount(2, 7, 0, 0, 300);
    // Without this the seeding frame would be counted as sent by the case under test.
    rig.port.calls.clear();
    DriverSnapshot expected(rig.driver);
    // Armed after the seeding preset; earlier, the failure would hit that preset and the case
    // itself would run without one.
    if (c.failure == 1) {
        rig.FailWithCode(4);
    } else if (c.failure == 2) {
        rig.FailByRaising();
    }
    const Outcome outcome = Capture([&] {
        if (volume) {
            rig.driver.PresetVolume(c.channel, c.dispenser, 0, 0, c.value);
        } else {
            rig.driver.PresetAmount(c.channel, c.dispenser, 0, 0, c.value);
        }
    });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(rig.Transfers().size(), c.sent ? 1U : 0U);
    if (!c.sent) {
        // A rejected or unencodable value must leave the port without a call of any kind, not just
        // without a transfer.
        EXPECT_TRUE(rig.port.calls.empty());
    }
    // The expectation starts as the state after seeding and is edited in this one entry, so
    // Unchanged needs no branch.
    if (c.stored == Stored::Zero) {
        expected.presets[Entry(2, 7)] = 0;
    } else if (c.stored == Stored::Value) {
        expected.presets[Entry(2, 7)] = static_cast<long double>(c.value);
    }
    const DriverSnapshot after(rig.driver);
    // Checked before the whole snapshot so that a mismatch prints the stored number; the
    // comparison after it covers everything else.
    EXPECT_TRUE(SameValue(after.presets[Entry(2, 7)], expected.presets[Entry(2, 7)]))
        << "stored " << after.presets[Entry(2, 7)];
    EXPECT_TRUE(after == expected);
}

TEST(Presets, VolumeChecksAndFailures) {
    // Rows with two bad arguments fix the order: dispenser, channel, limit, then the memory is
    // cleared, then the value is encoded and exchanged. That is why -1 sends nothing and still
    // leaves 0 in the entry. The limit is applied to the raw volume, so 950.4 is refused although
    // it would round to 950, and it has no lower bound, so negative values fail later, in the
    // encoding.
    const FailureCase cases[] = {
        {"dispenser 33", 0, 2, 33, 10, 0, Raises(msg::kBadDispenser), Stored::Unchanged, false},
        {"dispenser 0 before the limit", 0, 2, 0, 2000, 0, Raises(msg::kBadDispenser),
         Stored::Unchanged, false},
        {"dispenser -7", 0, 2, -7, 10, 0, Raises(msg::kBadDispenser), Stored::Unchanged, false},
        {"dispenser before channel", 0, 0, 33, 10, 0, Raises(msg::kBadDispenser), Stored::Unchanged,
         false},
        {"channel 0 before the limit", 0, 0, 7, 2000, 0, Raises(msg::kBadChannel),
         Stored::Unchanged, false},
        {"channel 21", 0, 21, 7, 10, 0, Raises(msg::kBadChannel), Stored::Unchanged, false},
        {"950.01", 0, 2, 7, 950.01, 0, Raises(msg::kVolumeTooLarge), Stored::Unchanged, false},
        {"950.4, although it rounds to 950", 0, 2, 7, 950.4, 0, Raises(msg::kVolumeTooLarge),
         Stored::Unchanged, false},
        {"infinity", 0, 2, 7, kInf, 0, Raises(msg::kVolumeTooLarge), Stored::Unchanged, false},
        {"950 passes", 0, 2, 7, 950, 0, Ok(), Stored::Zero, true},
        {"-1 fails in the encoding", 0, 2, 7, -1, 0, ConvertError(), Stored::Zero, false},
        {"-0.6 rounds to -1", 0, 2, 7, -0.6, 0, ConvertError(), Stored::Zero, false},
        {"NaN passes the limit, fails in the encoding", 0, 2, 7, kNaN, 0, ConvertError(),
         Stored::Zero, false},
        {"minus infinity", 0, 2, 7, -kInf, 0, ConvertError(), Stored::Zero, false},
        {"exchange returns a code", 0, 2, 7, 10, 1, SerialIO(msg::kVolumePresetFailed),
         Stored::Zero, true},
        {"exchange raises", 0, 2, 7, 10, 2, SerialIO(msg::kVolumePresetFailed), Stored::Zero, true},
    };
    for (const auto& c : cases) {
        RunFailureCase(c, true);
    }
}

TEST(Presets, MoneyChecksAndFailures) {
    // Same order as for volumes, but the amount itself is stored before the encoding, so even a
    // NaN or an amount that was not sent replaces the 300. At scale 100, -0.006 becomes -0.6 and
    // rounds to -1, which has no encoding. At scale 1000, 8800 becomes 8800000, seven digits, and
    // 999.9995 rounds up to 1000000.
    const FailureCase cases[] = {
        {"dispenser 33", kScale100, 2, 33, 10, 0, Raises(msg::kBadDispenser), Stored::Unchanged,
         false},
        {"dispenser 0 before the limit", kScale100, 2, 0, 9000, 0, Raises(msg::kBadDispenser),
         Stored::Unchanged, false},
        {"dispenser before channel", kScale100, 21, -1, 10, 0, Raises(msg::kBadDispenser),
         Stored::Unchanged, false},
        {"channel 0 before the limit", kScale100, 0, 7, 9000, 0, Raises(msg::kBadChannel),
         Stored::Unchanged, false},
        {"channel 21", kScale100, 21, 7, 10, 0, Raises(msg::kBadChannel), Stored::Unchanged, false},
        {"8800.01", kScale100, 2, 7, 8800.01, 0, Raises(msg::kAmountTooLarge), Stored::Unchanged,
         false},
        {"infinity", kScale100, 2, 7, kInf, 0, Raises(msg::kAmountTooLarge), Stored::Unchanged,
         false},
        {"8800 passes", kScale100, 2, 7, 8800, 0, Ok(), Stored::Value, true},
        {"-0.006 rounds (scaled) to -1", kScale100, 2, 7, -0.006, 0, ConvertError(), Stored::Value,
         false},
        {"NaN passes the limit, fails in the encoding", kScale100, 2, 7, kNaN, 0, ConvertError(),
         Stored::Value, false},
        {"minus infinity", kScale100, 2, 7, -kInf, 0, ConvertError(), Stored::Value, false},
        // The limit is tested unscaled: at AmountScale 1000 these pass it and
        // then do not fit the six digits.
        {"999.9995 at scale 1000", kScale1000, 2, 7, 999.9995, 0, ConvertError(), Stored::Value,
         false},
        {"8800 at scale 1000", kScale1000, 2, 7, 8800, 0, ConvertError(), Stored::Value, false},
        {"exchange returns a code", kScale100, 2, 7, 10, 1, SerialIO(msg::kAmountPresetFailed),
         Stored::Value, true},
        {"exchange raises", kScale100, 2, 7, 10, 2, SerialIO(msg::kAmountPresetFailed),
         Stored::Value, true},
    };
    for (const auto& c : cases) {
        RunFailureCase(c, false);
    }
}

TEST(Presets, MoneyPresetMemory) {
    Rig rig(kScale100);
    const DriverSnapshot fresh(rig.driver);
    // An entry that was not written reads 0, the same value a volume preset leaves behind.
    for (const long double entry : fresh.presets) {
        EXPECT_EQ(entry, 0.0L);
    }

    rig.driver.PresetAmount(2, 7, 0, 0, 500);
    EXPECT_EQ(rig.driver.GetPresetAmount(2, 7), 500.0L);
    // A volume preset clears the money entry of the same dispenser; the next money preset fills it
    // again.
    rig.driver.PresetVolume(2, 7, 0, 0, 20);
    EXPECT_EQ(rig.driver.GetPresetAmount(2, 7), 0.0L);
    rig.driver.PresetAmount(2, 7, 0, 0, 500);
    EXPECT_EQ(rig.driver.GetPresetAmount(2, 7), 500.0L);

    // Not reparsed from decimal: the double's value, extended exactly.
    rig.driver.PresetAmount(2, 7, 0, 0, 123.45);
    EXPECT_EQ(rig.driver.GetPresetAmount(2, 7), static_cast<long double>(123.45));
    // Holds where long double is wider than double: the literal is then closer to 123.45 than the
    // extended double is.
    EXPECT_NE(rig.driver.GetPresetAmount(2, 7), 123.45L);

    // One entry per channel and dispenser, corners included.
    struct Place {
        int channel;
        int dispenser;
        double amount;
    };
    // The amounts all differ, so a value landing in another place's entry shows up, and each is
    // exact in binary, so no rounding blurs the comparison.
    const Place places[] = {{1, 1, 1.5}, {1, 32, 2.5}, {20, 1, 3.5}, {20, 32, 4.5}, {3, 7, 5.5}};
    // Carried along through the loop, so every step also checks that the earlier places, and the
    // 123.45 at (2, 7), are still intact.
    DriverSnapshot expected(rig.driver);
    for (const auto& p : places) {
        rig.driver.PresetAmount(p.channel, p.dispenser, 0, 0, p.amount);
        expected.presets[Entry(p.channel, p.dispenser)] = p.amount;
        EXPECT_TRUE(DriverSnapshot(rig.driver) == expected)
            << "channel " << p.channel << " dispenser " << p.dispenser;
    }
    // Clears the entry of this one dispenser; the other four places keep their amounts.
    rig.driver.PresetVolume(20, 32, 0, 0, 1);
    expected.presets[Entry(20, 32)] = 0;
    EXPECT_TRUE(DriverSnapshot(rig.driver) == expected);
}

}  // namespace
}  // namespace vm30::test
