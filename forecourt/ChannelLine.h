// The driver calls of one channel, each turned into the forecourt's terms:
// plain values in, figures out, and a failure as a LineError carrying the
// message a user reads. Called from the channel's poller thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "forecourt/Config.h"
#include "forecourt/Pump.h"

namespace vm30 {
class TVM30;
namespace station {
class SerialDispatcher;
}
}  // namespace vm30

namespace vm30::forecourt {

// A driver call that failed, with the message a user reads (UTF-8).
class LineError : public std::runtime_error {
public:
    explicit LineError(const std::string& message, std::int32_t failure = 0)
        : std::runtime_error(message), failure_(failure) {}
    // The dispatcher's failure code behind it; 0 when there is none.
    [[nodiscard]] std::int32_t Failure() const { return failure_; }

private:
    std::int32_t failure_;
};

struct DispenserReading {
    PumpState state = PumpState::Idle;
    std::uint8_t statusByte = 0;
};

struct DeliveryReadout {
    double volume = 0.0;
    double money = 0.0;
};

class ChannelLine {
public:
    // `readouts` is a driver object of its own that is never given a money
    // preset, so its delivery readouts carry the money the dispenser
    // metered; `driver` makes every other call.
    ChannelLine(const ChannelConfig& channel, TVM30& driver, TVM30& readouts,
                station::SerialDispatcher& dispatcher);

    [[nodiscard]] int Number() const { return channel_.number; }
    [[nodiscard]] const ChannelConfig& Channel() const { return channel_; }

    // Opens the line; the reason, as the dispatcher words it, when it cannot.
    std::optional<std::string> Open();
    // The dispatcher's code for the line's last exchange or opening.
    [[nodiscard]] std::int32_t LastFailure();

    DispenserReading ReadState(int dispenser);
    // Every configured nozzle's counters.
    std::vector<NozzleTotals> ReadTotals(int dispenser);
    DeliveryReadout ReadDelivery(int dispenser);
    void SetPrice(int dispenser, int nozzle, int level, double price);
    void SelectPriceLevel(int dispenser, int level);
    void SetPreset(int dispenser, const Preset& preset);
    // Arms the largest volume preset the line carries, so that a start
    // without a preset of its own never delivers under one left armed at
    // the dispenser (a preset whose start was lost) or stored in the
    // driver object.
    void SetNoLimit(int dispenser);
    void Start(int dispenser);
    void Stop(int dispenser);

private:
    template <typename Call>
    void Drive(const char* what, Call call) {
        Drive(driver_, what, call);
    }
    template <typename Call>
    void Drive(TVM30& driver, const char* what, Call call);
    [[nodiscard]] std::string LineMessage(const std::string& driverMessage,
                                          std::int32_t failure) const;

    ChannelConfig channel_;
    TVM30& driver_;
    TVM30& readouts_;
    // Dispensers whose stored preset in `readouts_` is set apart from any
    // money a readout can show.
    std::vector<bool> readoutsClear_ = std::vector<bool>(33, false);
    station::SerialDispatcher& dispatcher_;
};

}  // namespace vm30::forecourt
