// One simulated dispenser: six nozzles with two unit prices and two
// totalizers each, the presets, and the delivery that runs with the clock.
// Quantities are kept as integers in the units the wire carries them in, so
// the figures a host reads are exact.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/Commands.h"
#include "protocol/PumpStates.h"
#include "protocol/SimulatedLine.h"
#include "simulator/Clock.h"

namespace vm30::sim {

// The station's protocol vocabulary, as the simulator speaks it.
using protocol::CommandInfo;
using protocol::kMaxDispensers;
using protocol::kNozzles;
using protocol::PumpState;

inline constexpr std::int64_t kVolumeUnitsPerLitre = 10'000'000;  // the wire's 1e-7 L
inline constexpr std::int64_t kMoneyTotalUnits = 100'000;         // second counter: 1e-5

// How a line of dispensers behaves. The scales must match the driver's
// configuration byte (FromDriverConfig derives them the same way).
struct LineConfig {
    int priceScale = 10;    // price field = price x priceScale x 10
    int amountScale = 100;  // money is counted in 1/amountScale units
    double flowLitresPerMinute = 40.0;
    double timeFactor = 1.0;                        // > 1 runs deliveries faster
    std::int64_t volumeStep = 10'000;               // metering step in 1e-7 L (1 mL)
    std::int64_t maxDeliveryLitres = 9999;          // a delivery without preset ends here
    std::vector<int> dispensers = AllDispensers();  // numbers 1..32 present on the line
    int autoLiftNozzle = 1;                         // a start lifts it when none is out; 0: off
    protocol::AckStyle ack = protocol::AckStyle::Flagged;  // replies without data

    static std::vector<int> AllDispensers();
    // Scales as the driver derives them from its configuration byte.
    static LineConfig FromDriverConfig(std::uint8_t config);
    // Empty when the configuration is usable, else what is wrong with it.
    [[nodiscard]] std::optional<const char*> Problem() const;
};

enum class PresetKind : std::uint8_t { None, Volume, Money };

struct Preset {
    PresetKind kind = PresetKind::None;
    std::uint64_t value = 0;  // whole litres, or money in 1/amountScale units
};

struct NozzleView {
    std::array<std::uint16_t, 2> priceField{};  // per price level
    std::uint64_t volumeTotal = 0;              // 1e-7 L
    std::uint64_t moneyTotal = 0;               // 1e-5 money units
};

// A consistent copy of a dispenser's state, taken under the line's lock.
struct DispenserView {
    int number = 0;
    PumpState state = PumpState::Idle;
    std::uint8_t wireStatus = 0;  // status byte as sent
    std::uint8_t hostStatus = 0;  // status byte as the driver reports it
    int nozzleOut = 0;            // 0: all on their hooks
    int deliveryNozzle = 0;       // nozzle of the current or last delivery
    int priceLevel = 0;
    bool hostPriceMode = false;
    Preset pending;               // for the next delivery
    Preset active;                // of the current or last delivery
    std::uint64_t volume = 0;     // current delivery, 1e-7 L
    std::uint64_t money = 0;      // current delivery, 1/amountScale units
    std::uint16_t unitPrice = 0;  // price field of the current delivery
    std::array<NozzleView, kNozzles> nozzles{};
};

class Dispenser {
public:
    Dispenser(int number, const LineConfig& config, Clock::TimePoint now);

    // Executes a request whose frame has been checked. Returns the reply
    // data, or nothing when the dispenser refuses the request by silence.
    std::optional<std::vector<std::uint8_t>> Execute(const CommandInfo& command,
                                                     std::span<const std::uint8_t> data,
                                                     Clock::TimePoint now);

    // What happens at the dispenser itself.
    void SetPriceField(int nozzle, int level, std::uint16_t field);
    void LiftNozzle(int nozzle, Clock::TimePoint now);
    void HangUp(Clock::TimePoint now);
    void SetOutOfService(std::optional<PumpState> state,
                         Clock::TimePoint now);  // Closed/Error/none

    // Brings the running delivery up to `now`.
    void Advance(Clock::TimePoint now);
    [[nodiscard]] DispenserView View() const;
    [[nodiscard]] std::uint8_t WireStatus() const;

private:
    struct Nozzle {
        std::array<std::uint16_t, 2> priceField{};
        std::uint64_t volumeTotal = 0;
        std::uint64_t moneyTotal = 0;
    };

    void Report(const CommandInfo& command, std::span<std::uint8_t> out) const;
    // False when the dispenser refuses the request.
    bool Act(const CommandInfo& command, std::span<const std::uint8_t> data, Clock::TimePoint now);
    void Start(Clock::TimePoint now);
    void Stop(Clock::TimePoint now);
    void BeginFlow(Clock::TimePoint now);
    void SetVolume(std::uint64_t volume);
    [[nodiscard]] std::uint64_t MoneyOf(std::uint64_t volume) const;
    [[nodiscard]] std::uint64_t LimitVolume() const;
    [[nodiscard]] bool DeliveryActive() const;

    int number_;
    const LineConfig* config_;
    PumpState state_ = PumpState::Idle;
    std::array<Nozzle, kNozzles> nozzles_{};
    int nozzleOut_ = 0;
    int deliveryNozzle_ = 0;
    int priceLevel_ = 0;
    bool hostPriceMode_ = false;
    Preset pending_;
    Preset active_;
    std::uint64_t volume_ = 0;
    std::uint64_t money_ = 0;
    std::uint16_t unitPrice_ = 0;
    // The flow grows from the start of the current flowing segment.
    Clock::TimePoint segmentStart_;
    std::uint64_t segmentVolume_ = 0;
};

}  // namespace vm30::sim
