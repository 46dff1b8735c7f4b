// The driver object as the configuration byte sets it up: scales, price
// mode, initial link states and presets, the window handle, and objects that
// are independent of each other while sharing a dispatcher.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "driver/LocalDriver.h"
#include "driver/VM30.h"
#include "runtime/Application.h"
#include "support/ScriptedDispatcher.h"

namespace vm30 {
namespace {

using test::Op;
using test::ScriptedDispatcher;

// The low two bits are the price exponent. With bit 6 set, bits 2 and 3 are the amount exponent;
// otherwise the amount uses the price exponent. Bit 7 turns on the price mode. 0x4E has price
// exponent 2, bit 6 set and amount exponent 3, giving 100 and 1000.
struct ConfigurationCase {
    std::uint8_t config;
    std::uint16_t priceScale;
    std::int32_t amountScale;
    bool sendPriceMode;

    // Used by GoogleTest when it prints the parameter; the byte is widened to int so that it
    // appears as a number.
    friend void PrintTo(const ConfigurationCase& c, std::ostream* os) {
        *os << "config " << int{c.config} << ": price scale " << c.priceScale << ", amount scale "
            << c.amountScale << (c.sendPriceMode ? ", price mode sent" : "");
    }
};

// Has no state of its own and only ties the parameter type to the test below.
class ConfigurationTable : public ::testing::TestWithParam<ConfigurationCase> {};

TEST_P(ConfigurationTable, SetsScalesAndPriceMode) {
    const ConfigurationCase c = GetParam();
    ScriptedDispatcher port;
    const internal::LocalDriver driver(c.config, 0, &port);
    EXPECT_EQ(driver.GetPriceScale(), c.priceScale);
    EXPECT_EQ(driver.GetAmountScale(), c.amountScale);
    EXPECT_EQ(driver.GetSendPriceMode(), c.sendPriceMode);
    // Setting up the object must not register callbacks or open anything; the port pointer is
    // merely kept for later.
    EXPECT_TRUE(port.calls.empty()) << "construction talks to no dispatcher";
}

// 0x0E and 0x4E differ only in bit 6: the first ignores its amount bits and gives 100 twice, the
// second gives 100 and 1000.
INSTANTIATE_TEST_SUITE_P(
    ConfigurationByte, ConfigurationTable,
    ::testing::Values(
        ConfigurationCase{0x00, 1, 1, false}, ConfigurationCase{0x01, 10, 10, false},
        ConfigurationCase{0x02, 100, 100, false},
        // Price exponent 3: a scale of 1000, not 1000 mod 256.
        ConfigurationCase{0x03, 1000, 1000, false}, ConfigurationCase{0x0E, 100, 100, false},
        ConfigurationCase{0x40, 1, 1, false}, ConfigurationCase{0x43, 1000, 1, false},
        ConfigurationCase{0x46, 100, 10, false}, ConfigurationCase{0x4E, 100, 1000, false},
        ConfigurationCase{0x4D, 10, 1000, false}, ConfigurationCase{0x4F, 1000, 1000, false},
        ConfigurationCase{0x80, 1, 1, true}, ConfigurationCase{0x83, 1000, 1000, true},
        ConfigurationCase{0xB1, 10, 10, true}, ConfigurationCase{0xC9, 10, 100, true},
        ConfigurationCase{0xFF, 1000, 1000, true}),
    [](const ::testing::TestParamInfo<ConfigurationCase>& param) {
        // Names each test after its byte, 0x4E becoming x4E. GoogleTest needs unique names made of
        // letters, digits and underscores.
        constexpr const char* kHex = "0123456789ABCDEF";
        return std::string("x") + kHex[param.param.config >> 4U] + kHex[param.param.config & 0xFU];
    });

// Bits 4 and 5 have no meaning: flipping them never changes anything.
TEST(Configuration, Bits4And5AreIgnoredForEveryByte) {
    ScriptedDispatcher port;
    // The counter is wider than a byte, since a byte would wrap from 255 to 0 and the loop would
    // not end.
    for (unsigned config = 0; config < 256; ++config) {
        // Clearing both bits gives the reference object, which is then compared with the three
        // other settings of those bits.
        const internal::LocalDriver plain(static_cast<std::uint8_t>(config & ~0x30U), 0, &port);
        for (const unsigned bits : {0x10U, 0x20U, 0x30U}) {
            const internal::LocalDriver flipped(static_cast<std::uint8_t>((config & ~0x30U) | bits),
                                                0, &port);
            // ASSERT ends the test at the first difference instead of repeating it for the
            // remaining bytes.
            ASSERT_EQ(flipped.GetPriceScale(), plain.GetPriceScale()) << config;
            ASSERT_EQ(flipped.GetAmountScale(), plain.GetAmountScale()) << config;
            ASSERT_EQ(flipped.GetSendPriceMode(), plain.GetSendPriceMode()) << config;
        }
    }
}

TEST(Configuration, FreshObjectHasLinkStateOneOnEveryChannelAndNoPresets) {
    ScriptedDispatcher port;
    internal::LocalDriver driver(0x00, 0, &port);
    // Channels and dispensers are numbered from 1, so both loops include their upper limit.
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        EXPECT_EQ(driver.GetLinkStateOf(static_cast<std::uint8_t>(channel)), 1) << channel;
        for (int dispenser = 1; dispenser <= kDispenserCount; ++dispenser) {
            EXPECT_EQ(driver.GetPresetAmount(channel, dispenser), 0.0L)
                << channel << "/" << dispenser;
        }
    }
    // No entries outside the tables.
    for (const int channel : {0, 21, 255}) {
        // Outside the table the link state reads as 0, which differs from the initial 1 of a real
        // channel.
        EXPECT_EQ(driver.GetLinkStateOf(static_cast<std::uint8_t>(channel)), 0) << channel;
    }
    // Each index is tried just below and just above its range, 1 to 20 and 1 to 32, with the other
    // one valid. The result is zero and no exception.
    EXPECT_EQ(driver.GetPresetAmount(0, 1), 0.0L);
    EXPECT_EQ(driver.GetPresetAmount(21, 1), 0.0L);
    EXPECT_EQ(driver.GetPresetAmount(1, 0), 0.0L);
    EXPECT_EQ(driver.GetPresetAmount(1, 33), 0.0L);
    EXPECT_TRUE(port.calls.empty());
}

// The zero fill of a fresh object does not depend on what the memory held
// before: construct into storage full of 0xFF.
TEST(Configuration, PresetsAreZeroEvenInDirtyStorage) {
    ScriptedDispatcher port;
    // Placement new needs storage aligned for the type, which a plain byte array does not
    // guarantee.
    alignas(internal::LocalDriver) unsigned char storage[sizeof(internal::LocalDriver)];
    // Any preset the constructor forgot to set would be built from 0xFF bytes and fail the zero
    // check.
    std::memset(storage, 0xFF, sizeof storage);
    auto* driver = new (storage) internal::LocalDriver(0x4E, 0, &port);
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        EXPECT_EQ(driver->GetLinkStateOf(static_cast<std::uint8_t>(channel)), 1);
        for (int dispenser = 1; dispenser <= kDispenserCount; ++dispenser) {
            ASSERT_EQ(driver->GetPresetAmount(channel, dispenser), 0.0L);
        }
    }
    // The storage is a local array, so the object is ended by an explicit destructor call and not
    // by delete.
    driver->~LocalDriver();
}

// The handle lives in the shared application object, not in the driver, so the latest construction
// decides its value.
TEST(Configuration, EveryConstructionHandsTheWindowHandleToTheApplication) {
    ScriptedDispatcher port;
    const internal::LocalDriver first(0x00, 0x12345678U, &port);
    EXPECT_EQ(Application().Handle(), 0x12345678U);
    const internal::LocalDriver second(0x00, 0xCAFEF00DU, &port);
    EXPECT_EQ(Application().Handle(), 0xCAFEF00DU);
    // Going back to the first handle shows that a value seen before is stored again.
    const internal::LocalDriver third(0x00, 0x12345678U, &port);
    EXPECT_EQ(Application().Handle(), 0x12345678U);
}

TEST(Configuration, TwoObjectsAreIndependent) {
    ScriptedDispatcher portA;
    ScriptedDispatcher portB;
    internal::LocalDriver a(0x01, 1, &portA);
    // 0xCE is 0x4E with bit 7 added, so price and amount scales are 100 and 1000 and the price
    // mode is on.
    internal::LocalDriver b(0xCE, 2, &portB);

    // Each object changes a different channel, and the other object must still show the initial 1
    // there.
    a.SetLinkStateOf(5, 0);
    b.SetLinkStateOf(6, 9);
    EXPECT_EQ(a.GetLinkStateOf(5), 0);
    EXPECT_EQ(a.GetLinkStateOf(6), 1);
    EXPECT_EQ(b.GetLinkStateOf(5), 1);
    EXPECT_EQ(b.GetLinkStateOf(6), 9);

    EXPECT_EQ(a.GetPriceScale(), 10);
    EXPECT_EQ(a.GetAmountScale(), 10);
    EXPECT_FALSE(a.GetSendPriceMode());
    EXPECT_EQ(b.GetPriceScale(), 100);
    EXPECT_EQ(b.GetAmountScale(), 1000);
    EXPECT_TRUE(b.GetSendPriceMode());

    // Each keeps its own Port.
    EXPECT_EQ(a.OpenChannel(3), 0);
    // Opening a channel first registers the settings handler and then configures the port.
    EXPECT_EQ(portA.Ops(), (std::vector<Op>{Op::SetSettingsHandler, Op::Configure}));
    EXPECT_TRUE(portB.calls.empty());
    // The first three bytes are the request body; the remaining two start as zero.
    std::uint8_t body[5] = {0x01, 0x02, 0x00};
    EXPECT_EQ(b.Exchange(4, body, 3, 5), 0);
    // Still the two calls from OpenChannel, so the exchange of b did not reach this port.
    EXPECT_EQ(portA.calls.size(), 2U);
    // One exchange registers the validator, transfers, and only then asks for the link state.
    EXPECT_EQ(portB.Ops(), (std::vector<Op>{Op::SetValidator, Op::Transfer, Op::GetLinkState}));
}

// Several objects on one dispatcher: each exchange registers its own
// object's callbacks, and destroying the objects leaves the dispatcher alone.
TEST(Configuration, ObjectsShareOneDispatcher) {
    ScriptedDispatcher port;
    auto a = std::make_unique<internal::LocalDriver>(0x00, 0, &port);
    auto b = std::make_unique<internal::LocalDriver>(0x00, 0, &port);

    std::uint8_t body[5] = {0x01, 0x02, 0x00};
    EXPECT_EQ(a->Exchange(2, body, 3, 5), 0);
    ASSERT_EQ(port.calls[0].op, Op::SetValidator);
    // The registered callback is bound to the object that makes the exchange.
    EXPECT_EQ(port.calls[0].boundObject, a.get());
    EXPECT_EQ(port.validator.Object(), a.get());

    // Sets the first byte again, so the second request begins the same way whatever the first
    // exchange left in the buffer.
    body[0] = 0x01;
    EXPECT_EQ(b->Exchange(2, body, 3, 5), 0);
    // An exchange makes three calls on the dispatcher, at indexes 0 to 2, so the second one begins
    // at index 3.
    ASSERT_EQ(port.calls[3].op, Op::SetValidator);
    EXPECT_EQ(port.calls[3].boundObject, b.get());
    EXPECT_EQ(port.validator.Object(), b.get());

    EXPECT_EQ(a->OpenChannel(2), 0);
    // The dispatcher holds one settings handler, and each OpenChannel replaces it with that of its
    // own object.
    EXPECT_EQ(port.settingsHandler.Object(), a.get());
    EXPECT_EQ(b->OpenChannel(2), 0);
    EXPECT_EQ(port.settingsHandler.Object(), b.get());

    // The dispatcher is passed in by pointer and not owned, so destroying the drivers must not
    // destroy it.
    a.reset();
    b.reset();
    // The dispatcher is still whole and usable.
    port.calls.clear();
    port.SetReplyStatus(1, 0);
    // The list was cleared after both objects were gone, so the one entry comes from the direct
    // call.
    EXPECT_EQ(port.Ops(), std::vector<Op>{Op::SetReplyStatus});
}

}  // namespace
}  // namespace vm30
