// The driver calls of one channel, with the messages a user reads.
#include "forecourt/ChannelLine.h"

#include "dispatcher/SerialDispatcher.h"
#include "driver/Limits.h"
#include "driver/VM30.h"
#include "forecourt/Text.h"

namespace vm30::forecourt {

namespace {

std::uint8_t Byte(int value) { return static_cast<std::uint8_t>(value); }

// Below any money a dispenser reports by more than the preset tolerance.
constexpr double kNoMoneyPreset = -1000.0;

}  // namespace

ChannelLine::ChannelLine(const ChannelConfig& channel, TVM30& driver, TVM30& readouts,
                         station::SerialDispatcher& dispatcher)
    : channel_(channel), driver_(driver), readouts_(readouts), dispatcher_(dispatcher) {}

std::optional<std::string> ChannelLine::Open() {
    const std::int32_t result = driver_.OpenChannel(channel_.number);
    if (result == 0) {
        return std::nullopt;
    }
    return dispatcher_.DescribeFailure(Byte(channel_.number), result);
}

std::int32_t ChannelLine::LastFailure() {
    return dispatcher_.GetLastFailure(Byte(channel_.number));
}

std::string ChannelLine::LineMessage(const std::string& driverMessage, std::int32_t failure) const {
    std::string message = Utf8FromWin1251(driverMessage);
    if (failure != 0) {
        message += " (" + dispatcher_.DescribeFailure(Byte(channel_.number), failure) + ")";
    }
    return message;
}

template <typename Call>
void ChannelLine::Drive(TVM30& driver, const char* what, Call call) {
    try {
        call();
    } catch (const vm30::Exception& error) {
        const std::int32_t failure = LastFailure();
        throw LineError(LineMessage(error.Message(), failure), failure);
    } catch (const std::exception& error) {
        throw LineError(std::string(what) + ": " + error.what());
    }
    // A reply the driver did not decode reads as zeros: never take it for figures.
    if (driver.GetLinkStateOf(Byte(channel_.number)) != 1) {
        const std::int32_t failure = LastFailure();
        throw LineError(std::string(what) + ": channel " + std::to_string(channel_.number) +
                            ": the line is not up",
                        failure != 0 ? failure : station::Code(station::Failure::LineNotOpen));
    }
}

DispenserReading ChannelLine::ReadState(int dispenser) {
    DispenserState state{};
    Drive("state request",
          [&] { driver_.GetState(Byte(channel_.number), Byte(dispenser), 0, state); });
    return {protocol::FromHostCode(state.PumpState).state, state.StatusByte};
}

std::vector<NozzleTotals> ChannelLine::ReadTotals(int dispenser) {
    std::vector<NozzleTotals> totals;
    for (const auto& nozzle : channel_.nozzles) {
        NozzleTotals t{nozzle.number, 0.0, 0.0};
        Drive("totals request", [&] {
            driver_.ReadTotals(channel_.number, dispenser, nozzle.number, t.first, t.second, 0, 0);
        });
        totals.push_back(t);
    }
    return totals;
}

DeliveryReadout ChannelLine::ReadDelivery(int dispenser) {
    const auto slot = static_cast<std::size_t>(dispenser);
    if (slot < readoutsClear_.size() && !readoutsClear_[slot]) {
        // A readout within 0.11 of the driver object's stored money preset
        // reads as that preset, and a fresh object holds 0: money below
        // 0.11 would read 0. A negative preset is stored and then refused
        // by the field encoding before anything is sent, so no money read
        // ever comes near it.
        try {
            readouts_.PresetAmount(channel_.number, dispenser, 0, 0, kNoMoneyPreset);
        } catch (const std::exception&) {
            // the refusal expected
        }
        readoutsClear_[slot] = true;
    }
    DeliveryReadout readout;
    Drive(readouts_, "delivery readout", [&] {
        readout.volume = readouts_.ReadDelivery(channel_.number, dispenser, readout.money);
    });
    return readout;
}

void ChannelLine::SetPrice(int dispenser, int nozzle, int level, double price) {
    Drive("price command",
          [&] { driver_.SetPrice(channel_.number, dispenser, nozzle, level, 0, price); });
}

void ChannelLine::SelectPriceLevel(int dispenser, int level) {
    Drive("price level command",
          [&] { driver_.SelectPriceLevel(channel_.number, dispenser, level); });
}

void ChannelLine::SetPreset(int dispenser, const Preset& preset) {
    if (preset.kind == PresetKind::Volume) {
        Drive("volume preset",
              [&] { driver_.PresetVolume(channel_.number, dispenser, 0, 0, preset.value); });
    } else {
        Drive("money preset",
              [&] { driver_.PresetAmount(channel_.number, dispenser, 0, 0, preset.value); });
    }
}

void ChannelLine::SetNoLimit(int dispenser) {
    Drive("volume preset",
          [&] { driver_.PresetVolume(channel_.number, dispenser, 0, 0, limits::kVolumePreset); });
}

void ChannelLine::Start(int dispenser) {
    Drive("start command", [&] { driver_.StartDispenser(channel_.number, dispenser, 0); });
}

void ChannelLine::Stop(int dispenser) {
    Drive("stop command", [&] { driver_.StopDispenser(channel_.number, dispenser, 0); });
}

}  // namespace vm30::forecourt
