// The built module loaded the way a host loads it: dlopen, then GetVM30
// bound by name. Drivers run on this host's own port dispatcher; errors
// cross the module boundary in both directions and are caught by their C++
// types; the host destroys each driver with delete.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/VM30.h"
#include "link/FrameLayout.h"
#include "support/Frames.h"
#include "support/LoadedModule.h"

namespace {

using vm30::PortDispatcher;
using vm30::TVM30;
using vm30::test::Bytes;
using vm30::test::LoadedModule;

// A small host dispatcher: answers every transfer with a valid reply frame
// of the asked length, judged by the registered validator, unless told to
// fail by code or by raising.
class HostDispatcher final : public PortDispatcher {
public:
    enum class Fail : std::uint8_t { No, Code, HostException, ForeignError };

    Fail fail = Fail::No;
    std::vector<Bytes> frames;
    std::vector<std::uint8_t> verdicts;
    std::vector<std::int32_t> configured;  // channel, mode, speed per call
    vm30::ReplyValidator validator;
    vm30::LineSettingsHandler handler;

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        frames.emplace_back(frame, frame + frameLength);
        switch (fail) {
            case Fail::Code:
                return 17;
            case Fail::HostException:
                throw vm30::Exception("host line failure");
            case Fail::ForeignError:
                throw std::runtime_error("host foreign failure");
            case Fail::No:
                break;
        }
        // Zero data bytes, the request's address and command as the header.
        const Bytes answer = vm30::test::ReplyFrame(
            frame[1 + vm30::frame::kBodyAddress], frame[1 + vm30::frame::kBodyCommand],
            Bytes(replyLength - vm30::frame::kReplyOverhead, 0x00));
        std::copy(answer.begin(), answer.end(), reply);
        const std::uint8_t count = replyLength;
        lastAccepted = validator(channel, reply, 0, count, 0);
        return 0;
    }
    std::int32_t GetLastFailure(std::uint8_t /*channel*/) override { return 23; }
    void SetReplyStatus(std::uint8_t /*channel*/, std::uint8_t verdict) override {
        verdicts.push_back(verdict);
    }
    std::uint8_t GetLinkState(std::uint8_t /*channel*/) override { return 1; }
    std::int32_t Configure(std::uint8_t channel, std::int32_t mode, std::int32_t speed) override {
        configured.insert(configured.end(), {channel, mode, speed});
        return 5;
    }
    void SetValidator(std::uint8_t /*channel*/, vm30::ReplyValidator v) override { validator = v; }
    void SetSettingsHandler(std::uint8_t /*channel*/, vm30::LineSettingsHandler h) override {
        handler = h;
    }

    bool lastAccepted = false;
};

class ModuleLoading : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            module = std::make_unique<LoadedModule>();
            factory = module->GetVM30();
        } catch (const std::runtime_error& e) {
            FAIL() << e.what();
        }
    }
    static void TearDownTestSuite() {
        if (module != nullptr) {
            factory = nullptr;
            EXPECT_TRUE(module->Close());
            module.reset();
        }
    }

    void SetUp() override {
        if (factory == nullptr) {
            GTEST_SKIP() << "module not loaded";
        }
    }

    // The message of the error of type E that `call` raises.
    template <typename E, typename Call>
    static std::string Caught(Call call) {
        try {
            call();
        } catch (const E& e) {
            EXPECT_STREQ(e.what(), e.Message().c_str());
            return e.Message();
        } catch (...) {
            ADD_FAILURE() << "raised something else";
            return {};
        }
        ADD_FAILURE() << "raised nothing";
        return {};
    }

    static inline std::unique_ptr<LoadedModule> module;
    static inline LoadedModule::Factory factory = nullptr;
    HostDispatcher port;
};

TEST_F(ModuleLoading, OnlyGetVM30IsBoundByName) {
    for (const char* internal : {
             "_ZN4vm305TVM308ExchangeEhPhhh",             // TVM30::Exchange
             "_ZN4vm305TVM30C1EhjPNS_14PortDispatcherE",  // TVM30::TVM30
             "_ZTVN4vm305TVM30E",                         // the vtable of TVM30
             "_ZN4vm3017EncodeAddressByteEi",             // EncodeAddressByte
             "_ZN4vm3011ApplicationEv",                   // Application
             "_ZTIN4vm309ExceptionE",                     // typeinfo of Exception
         }) {
        EXPECT_EQ(module->Symbol(internal), nullptr) << internal;
    }
}

TEST_F(ModuleLoading, CreatesDriversFromTheModuleAndDeletesThem) {
    TVM30* driver = factory(0x4E, 0x1234, &port);
    ASSERT_NE(driver, nullptr);
    // The object's operation table lives in the loaded module, not in this host.
    void* table = nullptr;
    std::memcpy(&table, static_cast<const void*>(driver), sizeof table);
    Dl_info info{};
    ASSERT_NE(dladdr(table, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libVM30"), std::string::npos) << info.dli_fname;

    EXPECT_EQ(driver->GetPriceScale(), 100);
    EXPECT_EQ(driver->GetAmountScale(), 1000);
    constexpr unsigned char kInfo[] = {0x76, 0x32, 0x2E, 0x30, 0x23, 0xCF, 0xF0, 0xEE, 0xF2,
                                       0xEE, 0xEA, 0xEE, 0xEB, 0x20, 0xEA, 0xEE, 0xEB, 0xEE,
                                       0xED, 0xEA, 0xE8, 0x20, 0x4C, 0x4F, 0x52, 0x4B, 0x00};
    EXPECT_EQ(std::memcmp(driver->GetDriverInfo(), kInfo, sizeof kInfo), 0);
    std::int32_t option = 0;
    EXPECT_TRUE(driver->GetOption(9, option));
    EXPECT_EQ(option, 9999);
    EXPECT_EQ(driver->ZeroResultCall(1, 2, 3), 0);

    TVM30* other = factory(0x00, 0, &port);
    driver->SetLinkStateOf(5, 0);
    EXPECT_EQ(driver->GetLinkStateOf(5), 0);
    EXPECT_EQ(other->GetLinkStateOf(5), 1);
    EXPECT_EQ(other->GetPriceScale(), 1);
    delete driver;
    delete other;
}

TEST_F(ModuleLoading, CommandsGoThroughTheHostDispatcher) {
    TVM30* driver = factory(0x00, 0, &port);
    EXPECT_EQ(driver->StartDispenser(2, 7, 0), 0);
    ASSERT_EQ(port.frames.size(), 1U);
    EXPECT_EQ(port.frames[0], (Bytes{0xAA, 0x07, 0x02, 0x00, 0xF7}));
    EXPECT_TRUE(port.lastAccepted);
    EXPECT_EQ(port.verdicts, Bytes{0x00});

    EXPECT_EQ(driver->OpenChannel(3), 5);
    ASSERT_TRUE(port.handler);
    EXPECT_EQ(port.handler(3), 5);
    EXPECT_EQ(port.configured, (std::vector<std::int32_t>{3, 11, 4800, 3, 11, 4800}));
    delete driver;
}

TEST_F(ModuleLoading, ModuleErrorsAreCaughtByTheirTypes) {
    TVM30* driver = factory(0x00, 0, &port);
    EXPECT_FALSE(Caught<vm30::EAbstractError>([&] { driver->AbstractEntry(); }).empty());

    const std::string badDispenser =
        Caught<vm30::Exception>([&] { static_cast<void>(driver->StartDispenserEx(2, 33, 1, 1)); });
    // "Номер колонки ..." in Windows-1251.
    EXPECT_EQ(badDispenser.substr(0, 5), "\xCD\xEE\xEC\xE5\xF0");

    const double tooLarge = 1e7;  // ten times it has nine digits
    EXPECT_FALSE(
        Caught<vm30::EConvertError>([&] { driver->SetTotal(2, 7, 1, tooLarge, 0, 0, 0); }).empty());

    port.fail = HostDispatcher::Fail::Code;
    EXPECT_EQ(
        Caught<vm30::ESerialIO>([&] { static_cast<void>(driver->StartDispenserEx(2, 7, 1, 1)); }),
        "Can't START POMP");
    // Caught as the standard base as well.
    try {
        driver->StopDispenser(2, 7, 0);
        ADD_FAILURE() << "raised nothing";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Can't STOP POMP");
    }
    delete driver;
}

// The host's own Exception, thrown inside the module's exchange, is caught
// there by type and turned into the failure code; anything else passes out.
TEST_F(ModuleLoading, HostErrorsCrossIntoTheModule) {
    TVM30* driver = factory(0x00, 0, &port);
    port.fail = HostDispatcher::Fail::HostException;
    EXPECT_EQ(Caught<vm30::ESerialIO>([&] { driver->StopDispenser(2, 7, 0); }), "Can't STOP POMP");

    port.fail = HostDispatcher::Fail::ForeignError;
    EXPECT_THROW(driver->StopDispenser(2, 7, 0), std::runtime_error);
    delete driver;
}

}  // namespace
