// The driver object: construction from the configuration byte, the argument
// checks the commands share, and the operations that need no dispenser.
#include <cstdint>

#include "driver/Configuration.h"
#include "driver/Messages.h"
#include "driver/VM30.h"
#include "runtime/Application.h"

namespace vm30 {

namespace {

struct OptionAnswer {
    std::uint32_t option;
    std::int32_t value;
};

constexpr OptionAnswer kOptionAnswers[] = {
    {1, 0}, {2, 0}, {3, 1}, {4, 0}, {5, 0}, {6, 0}, {7, 200}, {8, 0}, {9, 9999}, {10, 0},
};

}  // namespace

TVM30::TVM30(std::uint8_t config, std::uint32_t appHandle, PortDispatcher* port) {
    const ConfigurationScales scales = DecodeConfiguration(config);
    SendPriceMode = scales.sendPriceMode;
    // At most 1000: the 16-bit field holds every scale the byte can name.
    PriceScale = static_cast<std::uint16_t>(scales.priceScale);
    AmountScale = scales.amountScale;
    for (auto& state : LinkStates) {
        state = 1;
    }
    Application().SetHandle(appHandle);
    Port = port;
}

long double& TVM30::PresetAmountOf(std::int32_t channel, std::int32_t dispenser) noexcept {
    // Callers have passed CheckChannel and CheckDispenser.
    return PresetAmounts[channel - 1][dispenser - 1];
}

bool TVM30::LinkIsUp(std::int32_t channel) const noexcept {
    return channel >= 1 && channel <= kChannelCount && LinkStates[channel - 1] == 1;
}

// Numbers below 1 are rejected as well: they name no dispenser and have no
// preset entry.
void TVM30::CheckDispenser(std::int32_t dispenser) {
    if (dispenser < 1 || dispenser > kDispenserCount) {
        throw Exception(text::kBadDispenser);
    }
}

void TVM30::CheckChannel(std::int32_t channel) {
    if (channel < 1 || channel > kChannelCount) {
        throw Exception(text::kBadChannel);
    }
}

void TVM30::CheckNozzle(std::int32_t nozzle) {
    if (static_cast<std::uint32_t>(nozzle) - 1U >= static_cast<std::uint32_t>(kNozzleCount)) {
        throw Exception(text::kBadNozzle);
    }
}

void TVM30::CheckPriceLevel(std::int32_t level) {
    if (static_cast<std::uint32_t>(level) >= 2U) {
        throw Exception(text::kBadPriceLevel);
    }
}

void TVM30::AbstractEntry() { throw EAbstractError(text::kAbstractCall); }

const char* TVM30::GetDriverInfo() { return text::kDriverInfo; }

// Outside 1..20 there is no entry: the store is ignored and the read gives 0.
void TVM30::SetLinkStateOf(std::uint8_t channel, std::uint8_t state) {
    if (channel >= 1 && channel <= kChannelCount) {
        LinkStates[channel - 1] = state;
    }
}

std::uint8_t TVM30::GetLinkStateOf(std::uint8_t channel) {
    if (channel >= 1 && channel <= kChannelCount) {
        return LinkStates[channel - 1];
    }
    return 0;
}

void TVM30::IdleCall() {}

std::int32_t TVM30::ZeroResultCall(std::int32_t, std::int32_t, std::int32_t) { return 0; }

void TVM30::IgnoredCall(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}

bool TVM30::GetOption(std::int32_t option, std::int32_t& value) {
    for (const auto& answer : kOptionAnswers) {
        if (answer.option == static_cast<std::uint32_t>(option)) {
            value = answer.value;
            return true;
        }
    }
    return false;
}

}  // namespace vm30
