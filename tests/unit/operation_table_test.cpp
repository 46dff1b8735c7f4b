// The operations that need no dispenser: identification text, option
// answers, stored link states, the empty and the abstract positions; and the
// channel range that every dispenser operation checks.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "driver/LocalDriver.h"
#include "driver/VM30.h"
#include "support/ObjectBytes.h"
#include "support/ScriptedDispatcher.h"

namespace vm30 {
namespace {

using test::ObjectBytes;
using test::ScriptedDispatcher;

// "v2.0#Протокол колонки LORK" in Windows-1251, and its terminating NUL.
constexpr unsigned char kDriverInfoBytes[27] = {
    0x76, 0x32, 0x2E, 0x30, 0x23, 0xCF, 0xF0, 0xEE, 0xF2, 0xEE, 0xEA, 0xEE, 0xEB, 0x20,
    0xEA, 0xEE, 0xEB, 0xEE, 0xED, 0xEA, 0xE8, 0x20, 0x4C, 0x4F, 0x52, 0x4B, 0x00};

// "Номер канала выходит за допустимый диапазон (1..20)" in Windows-1251.
constexpr unsigned char kBadChannelBytes[] = {
    0xCD, 0xEE, 0xEC, 0xE5, 0xF0, 0x20, 0xEA, 0xE0, 0xED, 0xE0, 0xEB, 0xE0, 0x20,
    0xE2, 0xFB, 0xF5, 0xEE, 0xE4, 0xE8, 0xF2, 0x20, 0xE7, 0xE0, 0x20, 0xE4, 0xEE,
    0xEF, 0xF3, 0xF1, 0xF2, 0xE8, 0xEC, 0xFB, 0xE9, 0x20, 0xE4, 0xE8, 0xE0, 0xEF,
    0xE0, 0xE7, 0xEE, 0xED, 0x20, 0x28, 0x31, 0x2E, 0x2E, 0x32, 0x30, 0x29};

// "Номер колонки выходит за допустимый диапозон" in Windows-1251.
constexpr unsigned char kBadDispenserBytes[] = {
    0xCD, 0xEE, 0xEC, 0xE5, 0xF0, 0x20, 0xEA, 0xEE, 0xEB, 0xEE, 0xED, 0xEA, 0xE8, 0x20, 0xE2,
    0xFB, 0xF5, 0xEE, 0xE4, 0xE8, 0xF2, 0x20, 0xE7, 0xE0, 0x20, 0xE4, 0xEE, 0xEF, 0xF3, 0xF1,
    0xF2, 0xE8, 0xEC, 0xFB, 0xE9, 0x20, 0xE4, 0xE8, 0xE0, 0xEF, 0xEE, 0xE7, 0xEE, 0xED};

// N comes from the array's type, so the string takes each byte, embedded NULs included. The two
// message arrays carry no terminating NUL, and building a string from the bare pointer would read
// past their end.
template <std::size_t N>
std::string Bytes(const unsigned char (&bytes)[N]) {
    return {reinterpret_cast<const char*>(bytes), N};
}

// Each test gets its own port and driver, so link states stored by one test don't show in another.
class OperationTable : public ::testing::Test {
protected:
    // Declared before the driver, which receives its address: members are destroyed in reverse
    // order, so the port outlives the driver.
    ScriptedDispatcher port;
    internal::LocalDriver driver{0x00, 0, &port};
};

TEST_F(OperationTable, DriverInfoIsTheExact26ByteText) {
    const char* info = driver.GetDriverInfo();
    // Stops the test here on null, because strlen and memcmp below would dereference it.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::strlen(info), 26U);
    // Compares 27 bytes, so the terminating NUL is part of the check.
    EXPECT_EQ(std::memcmp(info, kDriverInfoBytes, sizeof kDriverInfoBytes), 0);
    // Bytes gives 27 characters here because it keeps the NUL; substr drops it to match the 26
    // that the string built from info holds.
    EXPECT_EQ(std::string(info), Bytes(kDriverInfoBytes).substr(0, 26));
}

TEST_F(OperationTable, DriverInfoIsTheSameStaticTextEveryTimeAndChangesNothing) {
    const auto before = ObjectBytes(driver);
    const char* first = driver.GetDriverInfo();
    // For two const char pointers EXPECT_EQ compares addresses, not text, so this asks for the
    // same storage and not merely equal wording.
    EXPECT_EQ(driver.GetDriverInfo(), first);
    {
        // The inner scope destroys the second driver before the text is read again below.
        ScriptedDispatcher otherPort;
        internal::LocalDriver other(0xFF, 7, &otherPort);
        EXPECT_EQ(other.GetDriverInfo(), first);
    }
    // Static storage: still readable after the object that returned it is gone.
    EXPECT_EQ(std::memcmp(first, kDriverInfoBytes, sizeof kDriverInfoBytes), 0);
    EXPECT_EQ(ObjectBytes(driver), before);
    EXPECT_TRUE(port.calls.empty());
}

struct OptionCase {
    std::int32_t option;
    bool found;
    std::int32_t value;  // written when found

    // GoogleTest finds this friend by argument-dependent lookup and uses it to describe the
    // parameter in failure output.
    friend void PrintTo(const OptionCase& c, std::ostream* os) {
        *os << "option " << c.option;
        if (c.found) {
            *os << " = " << c.value;
        } else {
            *os << " unknown";
        }
    }
};

class OptionAnswers : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionAnswers, AnswerOrLeaveTheVariableAlone) {
    const OptionCase c = GetParam();
    ScriptedDispatcher port;
    internal::LocalDriver driver(0x00, 0, &port);
    const auto before = ObjectBytes(driver);
    // The start value differs from every answer expected in the table (0, 1, 200, 9999), so a
    // write for an unknown option can't go unnoticed.
    constexpr std::int32_t kUntouched = -123456789;
    std::int32_t value = kUntouched;
    EXPECT_EQ(driver.GetOption(c.option, value), c.found);
    EXPECT_EQ(value, c.found ? c.value : kUntouched);
    EXPECT_EQ(ObjectBytes(driver), before);
    EXPECT_TRUE(port.calls.empty());
}

// Known options run from 1 to 10; 0 and 11 are the nearest numbers outside. 256 + 7 = 263 has the
// low byte 7, so a lookup that kept only 8 bits would answer 200 as for option 7 and fail here.
// Likewise -9 must not be taken for 9.
INSTANTIATE_TEST_SUITE_P(
    GetOption, OptionAnswers,
    ::testing::Values(OptionCase{1, true, 0}, OptionCase{2, true, 0}, OptionCase{3, true, 1},
                      OptionCase{4, true, 0}, OptionCase{5, true, 0}, OptionCase{6, true, 0},
                      OptionCase{7, true, 200}, OptionCase{8, true, 0}, OptionCase{9, true, 9999},
                      OptionCase{10, true, 0}, OptionCase{0, false, 0}, OptionCase{11, false, 0},
                      OptionCase{-1, false, 0}, OptionCase{INT32_MIN, false, 0},
                      OptionCase{INT32_MAX, false, 0}, OptionCase{-9, false, 0},
                      OptionCase{256 + 7, false, 0}),
    [](const ::testing::TestParamInfo<OptionCase>& param) {
        // Names allow letters, digits and '_' only: "minus9" for -9.
        const std::string number = std::to_string(param.param.option);
        // Each suffix must be unique within the suite: 263 becomes "option263" and INT32_MIN
        // "minus2147483648". std::to_string gives at least one character, so number[0] exists.
        return number[0] == '-' ? "minus" + number.substr(1) : "option" + number;
    });

// An option found writes its value even over a variable that held it.
TEST_F(OperationTable, OptionValueOverwritesTheVariable) {
    // Option 1 answers 0, so the variable starts at something else; from 0, a missing write would
    // look like a right answer.
    std::int32_t value = 555;
    EXPECT_TRUE(driver.GetOption(1, value));
    EXPECT_EQ(value, 0);
}

TEST_F(OperationTable, LinkStateOfOneChannelIsStoredAloneAndReadBack) {
    driver.SetLinkStateOf(4, 3);
    driver.SetLinkStateOf(5, 0);
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        // Channels not stored to are expected to read 1, the state a new driver starts with. The
        // stored values 3 and 0 both differ from it, so a lost store shows.
        const int expected = channel == 5 ? 0 : channel == 4 ? 3 : 1;
        EXPECT_EQ(driver.GetLinkStateOf(static_cast<std::uint8_t>(channel)), expected) << channel;
    }
    // A second store to the same channel replaces the first: 0 becomes 7.
    driver.SetLinkStateOf(5, 7);
    EXPECT_EQ(driver.GetLinkStateOf(5), 7);
    EXPECT_TRUE(port.calls.empty()) << "nothing is sent";
}

TEST_F(OperationTable, EveryByteValueIsStoredUnchecked) {
    // The counter is wider than a byte on purpose: an 8-bit one would wrap from 255 to 0 and the
    // loop would not end.
    for (unsigned state = 0; state < 256; ++state) {
        driver.SetLinkStateOf(kChannelCount, static_cast<std::uint8_t>(state));
        ASSERT_EQ(driver.GetLinkStateOf(kChannelCount), state);
        // The neighbouring entry, channel 19, must keep its initial 1, which shows that a store
        // covers one entry only.
        ASSERT_EQ(driver.GetLinkStateOf(kChannelCount - 1), 1);
    }
    // The same at the low end of the table: the largest byte in entry 1 must not spill into entry
    // 2.
    driver.SetLinkStateOf(1, 0xFF);
    EXPECT_EQ(driver.GetLinkStateOf(1), 0xFF);
    EXPECT_EQ(driver.GetLinkStateOf(2), 1);
}

// Outside 1..20 there is no entry: a store is ignored, a read gives 0, and
// nothing else of the object changes.
TEST_F(OperationTable, ChannelsOutsideTheTableHaveNoLinkState) {
    // The two end entries get distinct values other than 9, so a store for channel 0 or 21 that
    // landed on either one would change the bytes compared below.
    driver.SetLinkStateOf(1, 0x11);
    driver.SetLinkStateOf(20, 0x22);
    const auto before = ObjectBytes(driver);
    for (const int channel : {0, 21, 22, 100, 255}) {
        const auto line = static_cast<std::uint8_t>(channel);
        driver.SetLinkStateOf(line, 9);
        EXPECT_EQ(driver.GetLinkStateOf(line), 0) << channel;
    }
    EXPECT_EQ(ObjectBytes(driver), before);
    EXPECT_TRUE(port.calls.empty());
}

TEST_F(OperationTable, AbstractEntryRaisesTheAbstractErrorAndChangesNothing) {
    const auto before = ObjectBytes(driver);
    EXPECT_THROW(driver.AbstractEntry(), EAbstractError);
    try {
        driver.AbstractEntry();
        // This records a failure without throwing, so the handler below doesn't catch it and the
        // test goes on to the remaining checks.
        ADD_FAILURE() << "AbstractEntry returned";
    } catch (const Exception& e) {
        // EXPECT_THROW also accepts a class derived from the one named; comparing typeid through
        // the reference checks the exact dynamic type.
        EXPECT_EQ(typeid(e), typeid(EAbstractError));
        EXPECT_FALSE(e.Message().empty());
        EXPECT_STREQ(e.what(), e.Message().c_str());
    }
    EXPECT_EQ(ObjectBytes(driver), before);
    EXPECT_TRUE(port.calls.empty());
}

TEST_F(OperationTable, EmptyOperationsChangeNothingAndZeroResultIsZero) {
    // Moves one entry off its initial 1, so an operation that reset the table would alter the
    // bytes as well.
    driver.SetLinkStateOf(3, 0);
    const auto before = ObjectBytes(driver);
    const std::int32_t values[] = {0, 1, -1, 7, INT32_MIN, INT32_MAX};
    for (const std::int32_t a : values) {
        for (const std::int32_t b : values) {
            EXPECT_EQ(driver.ZeroResultCall(a, b, a ^ b), 0);
            driver.IgnoredCall(a, b, b, a);
        }
    }
    driver.IdleCall();
    EXPECT_EQ(ObjectBytes(driver), before);
    EXPECT_TRUE(port.calls.empty());
}

// Every operation that reads or writes a channel's table entry rejects a
// channel outside 1..20 with Exception, after the dispenser check and
// before anything is touched or sent.
struct ChannelCheckCase {
    const char* name;
    // False for the two operations whose channel is cast to 8 bits. It decides both which channel
    // numbers the range test may use and whether the dispenser-first test applies.
    bool checksDispenser;
    // Calls the operation with this channel and dispenser number.
    std::function<void(TVM30&, std::int32_t, std::int32_t)> call;
};

// The lambdas bring the operations to one signature and fill in the other arguments. Those fixed
// values must be acceptable to the driver, since the same list serves the test that expects
// channels 1 and 20 to go through without an exception.
std::vector<ChannelCheckCase> ChannelCheckCases() {
    return {
        {"StopDispenser", true,
         [](TVM30& d, std::int32_t c, std::int32_t n) { d.StopDispenser(c, n, 0); }},
        {"ReadDeliveryPair", true,
         [](TVM30& d, std::int32_t c, std::int32_t n) {
             double volume = 0;
             double money = 0;
             d.ReadDeliveryPair(c, n, volume, money);
         }},
        {"ReadTotals", true,
         [](TVM30& d, std::int32_t c, std::int32_t n) {
             double first = 0;
             double second = 0;
             d.ReadTotals(c, n, 1, first, second, 0, 0);
         }},
        {"SetTotal", true,
         [](TVM30& d, std::int32_t c, std::int32_t n) {
             const double value = 12.0;
             d.SetTotal(c, n, 1, value, 0, 0, 0);
         }},
        {"ReadDelivery", true,
         [](TVM30& d, std::int32_t c, std::int32_t n) {
             double money = 0;
             static_cast<void>(d.ReadDelivery(c, n, money));
         }},
        {"GetStateCode", false,
         [](TVM30& d, std::int32_t c, std::int32_t n) {
             // The casts keep the low 8 bits: channel 256 would arrive as 0 and -1 as 255.
             static_cast<void>(
                 d.GetStateCode(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(n)));
         }},
        {"SetPrice", true,
         [](TVM30& d, std::int32_t c, std::int32_t n) { d.SetPrice(c, n, 1, 0, 0, 1.0); }},
        {"SelectPriceLevel", true,
         [](TVM30& d, std::int32_t c, std::int32_t n) {
             static_cast<void>(d.SelectPriceLevel(c, n, 0));
         }},
        {"PresetVolume", true,
         [](TVM30& d, std::int32_t c, std::int32_t n) { d.PresetVolume(c, n, 0, 0, 10.0); }},
        {"PresetAmount", true,
         [](TVM30& d, std::int32_t c, std::int32_t n) { d.PresetAmount(c, n, 0, 0, 10.0); }},
        {"StartDispenser", true,
         [](TVM30& d, std::int32_t c, std::int32_t n) {
             static_cast<void>(d.StartDispenser(c, n, 0));
         }},
        {"StartDispenserEx", true,
         [](TVM30& d, std::int32_t c, std::int32_t n) {
             static_cast<void>(d.StartDispenserEx(c, n, 0, 0));
         }},
        {"GetState", false,
         [](TVM30& d, std::int32_t c, std::int32_t n) {
             DispenserState state{};
             d.GetState(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(n), 0, state);
         }},
        {"StopDispenserEx", true,
         [](TVM30& d, std::int32_t c, std::int32_t n) { d.StopDispenserEx(c, n, 0, 0); }},
    };
}

// Runs the call and returns the message of the Exception it raised; fails
// the test if it raised anything else or nothing.
std::string MessageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        // The handler also catches derived classes, so the exact type is checked separately; the
        // message is returned either way.
        EXPECT_EQ(typeid(e), typeid(Exception)) << "an argument error, not " << typeid(e).name();
        return e.Message();
    }
    ADD_FAILURE() << "nothing raised";
    // The failure above doesn't end the function; the empty text then also differs from the
    // message the caller expects.
    return {};
}

TEST(ChannelRange, EveryDispenserOperationRejectsChannelsOutside1To20) {
    SCOPED_TRACE("operations that take an 8-bit channel see only 0, 21 and 255 here");
    for (const auto& c : ChannelCheckCases()) {
        for (const std::int32_t channel : {0, 21, 255, -1, 256, INT32_MIN}) {
            if (!c.checksDispenser && (channel < 0 || channel > 255)) {
                continue;  // the 8-bit channel would be a different number
            }
            SCOPED_TRACE(std::string(c.name) + " channel " + std::to_string(channel));
            ScriptedDispatcher port;
            internal::LocalDriver driver(0xC1, 0, &port);
            // A valid preset first gives the driver a stored amount, so the comparison covers a
            // table that is no longer in its initial state.
            driver.PresetAmount(2, 7, 0, 0, 5.0);
            // The preset itself used the port. Its calls are dropped, and the snapshot is taken
            // after it, so that only the rejected call is judged.
            port.calls.clear();
            const auto before = ObjectBytes(driver);
            EXPECT_EQ(MessageOf([&] { c.call(driver, channel, 7); }), Bytes(kBadChannelBytes));
            EXPECT_TRUE(port.calls.empty()) << "nothing is sent";
            EXPECT_EQ(ObjectBytes(driver), before) << "no table entry is touched";
        }
    }
}

TEST(ChannelRange, DispenserNumberIsCheckedFirst) {
    for (const auto& c : ChannelCheckCases()) {
        if (!c.checksDispenser) {
            continue;
        }
        SCOPED_TRACE(c.name);
        ScriptedDispatcher port;
        internal::LocalDriver driver(0x00, 0, &port);
        // Both numbers are out of range, so the message tells which check ran first: a channel
        // check ahead of it would give the channel text.
        EXPECT_EQ(MessageOf([&] { c.call(driver, 0, 33); }), Bytes(kBadDispenserBytes));
        EXPECT_TRUE(port.calls.empty());
    }
}

TEST(ChannelRange, TheTableEndsAreAccepted) {
    for (const auto& c : ChannelCheckCases()) {
        for (const std::int32_t channel : {1, 20}) {
            SCOPED_TRACE(std::string(c.name) + " channel " + std::to_string(channel));
            ScriptedDispatcher port;
            internal::LocalDriver driver(0x00, 0, &port);
            EXPECT_NO_THROW(c.call(driver, channel, 7));
            // Must be an ASSERT: front() on an empty list is undefined.
            ASSERT_FALSE(port.calls.empty());
            // The port sees the channel as the caller gave it, 1 or 20, not shifted to a table
            // index counted from 0.
            EXPECT_EQ(port.calls.front().channel, channel);
        }
    }
}

}  // namespace
}  // namespace vm30
