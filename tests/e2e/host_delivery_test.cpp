// One delivery from the host's side, through the built module loaded by
// name: price, money preset, start, readouts (the preset substituted for the
// dispenser's slightly short money figure), stop, totals. The line is a
// port dispatcher with one dispenser modelled in it, which parses the
// driver's frames and answers them; no serial line and no simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/VM30.h"
#include "link/FrameLayout.h"
#include "runtime/Win1251.h"
#include "tests/support/Frames.h"
#include "tests/support/LoadedModule.h"

namespace {

using vm30::PortDispatcher;
using vm30::TVM30;
using vm30::test::Bytes;
namespace frame = vm30::frame;

// PriceScale 10 (prices in hundredths), AmountScale 100 (money in cents).
constexpr std::uint8_t kConfig = 0x49;
constexpr std::uint8_t kChannel = 2;
constexpr std::uint8_t kAddress = 0x07;  // dispenser 7

std::uint64_t Unpack(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value =
            value * 100U + 10U * static_cast<std::uint64_t>(bytes[i] >> 4U) + (bytes[i] & 0x0FU);
    }
    return value;
}

void Pack(std::uint64_t value, int count, Bytes& out) {
    for (int i = 0; i < count; ++i) {
        const auto pair = static_cast<unsigned>(value % 100U);
        value /= 100U;
        out.push_back(static_cast<std::uint8_t>(((pair / 10U) << 4U) | (pair % 10U)));
    }
}

// Dispenser 7 on one line. Volumes in millilitres, money in cents. A money
// preset is filled by whole millilitres, so the delivery stops a fraction
// of a cent short of the preset, as real pumps do.
class OneDispenserPort final : public PortDispatcher {
public:
    std::uint64_t priceCents = 0;  // per litre
    std::uint64_t presetCents = 0;
    bool pumping = false;
    int readouts = 0;
    std::uint64_t deliveredMl = 0;
    std::uint64_t deliveredCents = 0;
    std::uint64_t totalMl = 12345600;      // 12,345.6 l
    std::uint64_t totalCents = 100000;     // 1,000.00
    std::vector<std::int32_t> configured;  // channel, mode, speed per call
    std::vector<std::uint8_t> verdicts;
    std::vector<std::uint8_t> commands;
    vm30::ReplyValidator validator;

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        EXPECT_EQ(channel, kChannel);
        // The frame as sent: start byte, body, checksum. Rebuilt from its
        // body, a well-formed frame comes out the same.
        const std::uint8_t* const body = frame + 1;
        if (frameLength < frame::kRequestOverhead + frame::kBodyData ||
            body[frame::kBodyDataLength] + frame::kRequestOverhead + frame::kBodyData !=
                frameLength ||
            vm30::test::RequestFrame(Bytes(body, body + frameLength - frame::kRequestOverhead)) !=
                Bytes(frame, frame + frameLength) ||
            body[frame::kBodyAddress] != kAddress) {
            ADD_FAILURE() << "malformed request frame";
            return 1;
        }
        const std::uint8_t command = body[frame::kBodyCommand];
        commands.push_back(command);
        Bytes data;
        Answer(command, body + frame::kBodyData, data);

        const Bytes answer = vm30::test::ReplyFrame(kAddress, command, data);
        EXPECT_EQ(answer.size(), replyLength) << "command " << int{command};
        std::uint8_t received = 0;
        for (; received < replyLength && received < answer.size(); ++received) {
            reply[received] = answer[received];
        }
        return validator(channel, reply, 0, received, 0) ? 0 : 2;
    }
    std::int32_t GetLastFailure(std::uint8_t) override { return 1; }
    void SetReplyStatus(std::uint8_t, std::uint8_t verdict) override {
        verdicts.push_back(verdict);
    }
    std::uint8_t GetLinkState(std::uint8_t) override { return 1; }
    std::int32_t Configure(std::uint8_t channel, std::int32_t mode, std::int32_t speed) override {
        configured.insert(configured.end(), {channel, mode, speed});
        return 0;
    }
    void SetValidator(std::uint8_t, vm30::ReplyValidator v) override { validator = v; }
    void SetSettingsHandler(std::uint8_t, vm30::LineSettingsHandler) override {}

private:
    void Answer(std::uint8_t command, const std::uint8_t* in, Bytes& out) {
        switch (command) {
            case 0x1B:  // price, nozzle 1, level 0: hundredths at PriceScale 10
                priceCents = Unpack(in, 2);
                break;
            case 0x05:  // money preset: amount x AmountScale
                presetCents = Unpack(in, 3);
                break;
            case 0x02:  // start
                pumping = true;
                readouts = 0;
                deliveredMl = 0;
                deliveredCents = 0;
                break;
            case 0x01:  // transaction data: money x 100 x 10^5, volume x 10^7
                if (pumping) {
                    Deliver();
                }
                Pack(deliveredCents * 100000U, 6, out);
                Pack(deliveredMl * 10000U, 6, out);
                Pack(0, 3, out);
                break;
            case 0x03:  // stop: the delivery goes to the totals
                pumping = false;
                totalMl += deliveredMl;
                totalCents += deliveredCents;
                break;
            case 0x0D:  // first counter of nozzle 1: litres x 10^7 in 14 digits
                Pack(totalMl * 10000U, 7, out);
                break;
            case 0x2A:  // second counter of nozzle 1: money x 10^5 in 12 digits
                Pack(totalCents * 1000U, 6, out);
                break;
            default:
                ADD_FAILURE() << "unexpected command " << int{command};
        }
    }

    // First readout: 2 litres on the way; from the second on: the preset
    // reached, in whole millilitres.
    void Deliver() {
        ++readouts;
        deliveredMl = readouts == 1 ? 2000 : presetCents * 1000U / priceCents;
        deliveredCents = deliveredMl * priceCents / 1000U;
    }
};

class Delivery : public ::testing::Test {
protected:
    void SetUp() override {
        module = std::make_unique<vm30::test::LoadedModule>();
        driver = module->GetVM30()(kConfig, 0x1234, &line);
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override {
        delete driver;
        if (module != nullptr) {
            EXPECT_TRUE(module->Close());
        }
    }

    std::unique_ptr<vm30::test::LoadedModule> module;
    TVM30* driver = nullptr;
    OneDispenserPort line;
};

TEST_F(Delivery, PresetByMoneyStartReadStopTotals) {
    EXPECT_EQ(driver->OpenChannel(kChannel), 0);
    EXPECT_EQ(line.configured, (std::vector<std::int32_t>{kChannel, 11, 4800}));

    driver->SetPrice(kChannel, 7, 1, 0, 0, 45.67);
    EXPECT_EQ(line.priceCents, 4567U);

    // An error raised in the module is caught here by its C++ type.
    try {
        driver->PresetAmount(kChannel, 7, 0, 0, 9000);
        ADD_FAILURE() << "a preset above the money limit was accepted";
    } catch (const vm30::Exception& e) {
        EXPECT_EQ(e.Message(),
                  std::string(vm30::Win1251<u8"Отпуск задан на слишком большую сумму">));
    }
    EXPECT_EQ(line.commands, Bytes{0x1B});  // nothing sent for it

    driver->PresetAmount(kChannel, 7, 0, 0, 500);
    EXPECT_EQ(line.presetCents, 50000U);
    EXPECT_EQ(driver->StartDispenser(kChannel, 7, 0), 0);
    EXPECT_TRUE(line.pumping);

    double money = 0;
    EXPECT_EQ(driver->ReadDelivery(kChannel, 7, money), 2.0);
    EXPECT_EQ(money, 91.34);

    // The pump stops at 10.948 l, 499.99: the host sees the 500 it asked for.
    double volume = 0;
    driver->ReadDeliveryPair(kChannel, 7, volume, money);
    EXPECT_EQ(line.deliveredMl, 10948U);
    EXPECT_EQ(line.deliveredCents, 49999U);
    EXPECT_EQ(volume, 10.948);
    EXPECT_EQ(money, 500.0);

    driver->StopDispenserEx(kChannel, 7, 0, 0);
    EXPECT_FALSE(line.pumping);
    EXPECT_EQ(driver->ReadDelivery(kChannel, 7, money), 10.948);
    EXPECT_EQ(money, 500.0);  // the preset stays in force after the stop

    // The counters carry what the pump delivered, one decimal to the host:
    // 12,356.548 l and 1,499.99.
    double first = 0;
    double second = 0;
    driver->ReadTotals(kChannel, 7, 1, first, second, 0, 0);
    EXPECT_EQ(first, 12356.5);
    EXPECT_EQ(second, 1499.9);

    EXPECT_EQ(line.commands, (Bytes{0x1B, 0x05, 0x02, 0x01, 0x01, 0x03, 0x01, 0x0D, 0x2A}));
    EXPECT_EQ(line.verdicts, Bytes(line.commands.size(), 0x00));  // every reply accepted
}

}  // namespace
