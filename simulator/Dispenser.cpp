// One simulated dispenser: nozzles, prices, totalizers, presets, the delivery.
#include "simulator/Dispenser.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "driver/Configuration.h"
#include "protocol/PackedDecimal.h"

namespace vm30::sim {

namespace {

using protocol::Command;
using protocol::DecodeBcd;
using protocol::EncodeBcd;

bool IsPowerOfTenUpTo1000(int value) {
    return value == 1 || value == 10 || value == 100 || value == 1000;
}

}  // namespace

std::vector<int> LineConfig::AllDispensers() {
    std::vector<int> all(kMaxDispensers);
    for (int i = 0; i < kMaxDispensers; ++i) {
        all[static_cast<std::size_t>(i)] = i + 1;
    }
    return all;
}

// Takes just the two scales from the driver's configuration byte; the other settings keep their
// defaults.
LineConfig LineConfig::FromDriverConfig(std::uint8_t config) {
    const auto scales = DecodeConfiguration(config);
    LineConfig line;
    line.priceScale = scales.priceScale;
    line.amountScale = scales.amountScale;
    return line;
}

// Returns the first rule broken, or nullopt when the settings are usable. The bounds also keep the
// product in MoneyOf within 64 bits: 9999 litres at price field 9999 and amount scale 1000 come to
// about 1e18.
std::optional<const char*> LineConfig::Problem() const {
    if (!IsPowerOfTenUpTo1000(priceScale)) {
        return "price scale must be 1, 10, 100 or 1000";
    }
    if (!IsPowerOfTenUpTo1000(amountScale)) {
        return "amount scale must be 1, 10, 100 or 1000";
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(flowLitresPerMinute > 0.0 && flowLitresPerMinute <= 1000.0)) {
        return "flow must be above 0 and at most 1000 litres per minute";
    }
    if (!(timeFactor > 0.0 && timeFactor <= 10000.0)) {
        return "time factor must be above 0 and at most 10000";
    }
    // Preset volumes are whole litres: the step must divide a litre.
    if (volumeStep < 1 || kVolumeUnitsPerLitre % volumeStep != 0) {
        return "volume step must divide one litre (in units of 1e-7 litre)";
    }
    if (maxDeliveryLitres < 1 || maxDeliveryLitres > 9999) {
        return "largest delivery must be 1 to 9999 litres";
    }
    if (autoLiftNozzle < 0 || autoLiftNozzle > kNozzles) {
        return "auto-lift nozzle must be 0 (off) or 1..6";
    }
    for (const int number : dispensers) {
        if (number < 1 || number > kMaxDispensers) {
            return "dispenser numbers must be 1..32";
        }
    }
    return std::nullopt;
}

// Keeps a pointer to the config, not a copy, so the config must outlive the dispenser.
Dispenser::Dispenser(int number, const LineConfig& config, Clock::TimePoint now)
    : number_(number), config_(&config), segmentStart_(now) {}

// A suspended delivery counts as active because Start can still resume it under the same preset.
bool Dispenser::DeliveryActive() const {
    return state_ == PumpState::Authorised || state_ == PumpState::Fuelling ||
           state_ == PumpState::Suspended;
}

// Adding half the denominator before the integer division does the rounding. For example, 2 litres
// (20,000,000 units) at price field 5290, price scale 10 and amount scale 100 give
// 10,580,000,000,000 / 1,000,000,000 = 10580, which is 105.80.
std::uint64_t Dispenser::MoneyOf(std::uint64_t volume) const {
    // money = litres x price, counted in 1/amountScale units, half up as a
    // dispenser's computer rounds.
    const auto denominator =
        static_cast<std::uint64_t>(config_->priceScale) * 10U * kVolumeUnitsPerLitre;
    return (volume * unitPrice_ * static_cast<std::uint64_t>(config_->amountScale) +
            denominator / 2U) /
           denominator;
}

// The volume at which the current delivery ends, never above the configured maximum. A money
// preset depends on unitPrice_, so BeginFlow must set the price before asking.
std::uint64_t Dispenser::LimitVolume() const {
    const auto cap = static_cast<std::uint64_t>(config_->maxDeliveryLitres * kVolumeUnitsPerLitre);
    const auto step = static_cast<std::uint64_t>(config_->volumeStep);
    switch (active_.kind) {
        case PresetKind::None:
            return cap;
        case PresetKind::Volume:
            return std::min(cap, active_.value * kVolumeUnitsPerLitre);
        case PresetKind::Money: {
            const std::uint64_t perStep =
                step * unitPrice_ * static_cast<std::uint64_t>(config_->amountScale);
            if (perStep == 0) {
                return cap;  // free product never reaches a money preset
            }
            // The first metering step at which the money reaches the preset.
            const auto denominator =
                static_cast<std::uint64_t>(config_->priceScale) * 10U * kVolumeUnitsPerLitre;
            // The smallest product that MoneyOf rounds up to the preset, hence half a unit less
            // than the exact figure. A preset of 10.00 (value 1000) at price field 5290, scales 10
            // and 100 and a step of 0.01 litre needs 999.5 / 52.9 = 18.9 steps, rounded up to 19:
            // 0.19 litre, shown as 10.05. The value must not be zero or the subtraction would
            // wrap; Act stores a zero preset as none.
            const std::uint64_t needed = active_.value * denominator - denominator / 2U;
            const std::uint64_t steps = (needed + perStep - 1U) / perStep;
            return std::min(cap, steps * step);
        }
    }
    return cap;
}

// The volume must not fall during a delivery, since the unsigned differences would wrap.
void Dispenser::SetVolume(std::uint64_t volume) {
    const std::uint64_t money = MoneyOf(volume);
    if (deliveryNozzle_ >= 1) {
        auto& nozzle = nozzles_[static_cast<std::size_t>(deliveryNozzle_ - 1)];
        // Totals grow by the change in the rounded figures, so after a delivery they have risen by
        // what it shows, however many updates it took.
        nozzle.volumeTotal += volume - volume_;
        nozzle.moneyTotal += (money - money_) *
                             (kMoneyTotalUnits / static_cast<std::uint64_t>(config_->amountScale));
    }
    volume_ = volume;
    money_ = money;
}

// Works from the start of the current flow segment rather than from the previous call, so how
// often it is called does not add rounding errors.
void Dispenser::Advance(Clock::TimePoint now) {
    if (state_ != PumpState::Fuelling || now <= segmentStart_) {
        return;
    }
    const double seconds = std::chrono::duration<double>(now - segmentStart_).count();
    const double unitsPerSecond = config_->flowLitresPerMinute / 60.0 *
                                  static_cast<double>(kVolumeUnitsPerLitre) * config_->timeFactor;
    const auto step = static_cast<std::uint64_t>(config_->volumeStep);
    const std::uint64_t limit = LimitVolume();
    const double grown = seconds * unitsPerSecond;
    std::uint64_t target = limit;
    // Growth at or beyond the limit skips the rounding, which keeps a very long interval from
    // overflowing the integer conversion.
    if (grown < static_cast<double>(limit)) {
        // Rounded to the wire's unit first, so that 3 s at 40 l/min is 2 l
        // and not a hair less.
        target = segmentVolume_ + static_cast<std::uint64_t>(std::llround(grown));
        // Whole metering steps only; the fraction is not lost, because the next call computes from
        // the segment start again.
        target -= target % step;
    }
    if (target >= limit) {
        target = limit;
        state_ = PumpState::Finished;
    }
    if (target > volume_) {
        SetVolume(target);
    }
}

// Needs a nozzle out, as nozzleOut_ - 1 is used as an index. The price is copied here, so a price
// or level changed while fuel flows affects the next delivery, not this one.
void Dispenser::BeginFlow(Clock::TimePoint now) {
    deliveryNozzle_ = nozzleOut_;
    unitPrice_ = nozzles_[static_cast<std::size_t>(nozzleOut_ - 1)]
                     .priceField[static_cast<std::size_t>(priceLevel_)];
    state_ = PumpState::Fuelling;
    segmentStart_ = now;
    segmentVolume_ = volume_;
    if (LimitVolume() <= volume_) {
        state_ = PumpState::Finished;  // a preset already met
    }
}

void Dispenser::Start(Clock::TimePoint now) {
    switch (state_) {
        case PumpState::Idle:
        case PumpState::Calling:
        case PumpState::Finished:
            // A new delivery: figures from zero, the pending preset applies.
            volume_ = 0;
            money_ = 0;
            // The preset is moved, not copied: it serves one delivery, and the next has no limit
            // unless a new preset arrives.
            active_ = pending_;
            pending_ = {};
            if (nozzleOut_ == 0 && config_->autoLiftNozzle != 0) {
                nozzleOut_ = config_->autoLiftNozzle;
            }
            // With no nozzle out the delivery waits as Authorised, and LiftNozzle starts the flow.
            if (nozzleOut_ == 0) {
                deliveryNozzle_ = 0;
                state_ = PumpState::Authorised;
            } else {
                BeginFlow(now);
            }
            break;
        case PumpState::Suspended:
            state_ = PumpState::Fuelling;
            // A new segment starts from the volume reached so far, so the time spent suspended
            // adds no fuel.
            segmentStart_ = now;
            segmentVolume_ = volume_;
            break;
        case PumpState::Authorised:
        case PumpState::Fuelling:
        case PumpState::Closed:
        case PumpState::Error:
            break;
    }
}

// Does not count the fuel up to now itself; Execute has already done so. If that reached the
// limit, the state is Finished and the stop changes nothing.
void Dispenser::Stop(Clock::TimePoint now) {
    static_cast<void>(now);
    switch (state_) {
        case PumpState::Authorised:
            state_ = nozzleOut_ != 0 ? PumpState::Calling : PumpState::Idle;
            break;
        case PumpState::Fuelling:
            state_ = PumpState::Suspended;
            break;
        case PumpState::Suspended:
            state_ = PumpState::Finished;  // a second stop closes the delivery
            break;
        default:
            break;
    }
}

// In Closed or Error only the nozzle is recorded; SetOutOfService uses it to return to Calling
// when service resumes.
void Dispenser::LiftNozzle(int nozzle, Clock::TimePoint now) {
    Advance(now);
    if (nozzle < 1 || nozzle > kNozzles || nozzleOut_ != 0) {
        return;  // one nozzle at a time
    }
    nozzleOut_ = nozzle;
    if (state_ == PumpState::Idle || state_ == PumpState::Finished) {
        state_ = PumpState::Calling;
    } else if (state_ == PumpState::Authorised) {
        BeginFlow(now);
    }
}

// Ends a running or suspended delivery but keeps its figures, which stay readable until the next
// Start clears them.
void Dispenser::HangUp(Clock::TimePoint now) {
    Advance(now);
    nozzleOut_ = 0;
    switch (state_) {
        case PumpState::Fuelling:
        case PumpState::Suspended:
            state_ = PumpState::Finished;
            break;
        case PumpState::Calling:
        case PumpState::Finished:
            state_ = PumpState::Idle;
            break;
        default:
            break;
    }
}

// A state takes the dispenser out of service, and nullopt brings it back to Calling or Idle by the
// nozzle's position. A delivery cut off this way is not resumed.
void Dispenser::SetOutOfService(std::optional<PumpState> state, Clock::TimePoint now) {
    Advance(now);
    if (state) {
        state_ = *state;
    } else if (state_ == PumpState::Closed || state_ == PumpState::Error) {
        state_ = nozzleOut_ != 0 ? PumpState::Calling : PumpState::Idle;
    }
}

void Dispenser::SetPriceField(int nozzle, int level, std::uint16_t field) {
    nozzles_[static_cast<std::size_t>(nozzle - 1)].priceField[static_cast<std::size_t>(level)] =
        field;
}

std::uint8_t Dispenser::WireStatus() const {
    std::uint8_t status = protocol::InfoOf(state_).wireCode;
    if (nozzleOut_ != 0) {
        status |= protocol::kFlagNozzleOut;
    }
    if (pending_.kind != PresetKind::None ||
        (DeliveryActive() && active_.kind != PresetKind::None)) {
        status |= protocol::kFlagPreset;
    }
    if (priceLevel_ == 1) {
        status |= protocol::kFlagPriceLevel1;
    }
    if (hostPriceMode_) {
        status |= protocol::kFlagHostPriceMode;
    }
    return status;
}

// nullopt means the command was refused, while an empty vector means it was accepted and has no
// data to return.
std::optional<std::vector<std::uint8_t>> Dispenser::Execute(const CommandInfo& command,
                                                            std::span<const std::uint8_t> data,
                                                            Clock::TimePoint now) {
    Advance(now);
    std::vector<std::uint8_t> reply(command.replyData);
    // Readouts answer with data; every other command acts and answers bare.
    if (!reply.empty()) {
        Report(command, reply);
    } else if (!Act(command, data, now)) {
        return std::nullopt;
    }
    return reply;
}

// The buffer arrives zeroed and sized by the command's replyData; the transaction layout fills 15
// bytes of it.
void Dispenser::Report(const CommandInfo& command, std::span<std::uint8_t> out) const {
    // Commands without a nozzle carry 0, which is mapped to index 0 so the subtraction cannot
    // wrap.
    const std::size_t nozzle = command.nozzle >= 1 ? command.nozzle - 1U : 0U;
    switch (command.command) {
        case Command::TransactionData:
            EncodeBcd(money_ * kMoneyTotalUnits, out.subspan(0, 6));
            EncodeBcd(volume_, out.subspan(6, 6));
            out[12] = static_cast<std::uint8_t>(deliveryNozzle_);
            EncodeBcd(unitPrice_, out.subspan(13, 2));
            break;
        case Command::State:
            out[0] = WireStatus();
            out[1] = static_cast<std::uint8_t>(nozzleOut_);
            out[2] = static_cast<std::uint8_t>(priceLevel_);
            break;
        case Command::FirstCounter:
            EncodeBcd(nozzles_[nozzle].volumeTotal, out);
            break;
        case Command::SecondCounter:
            EncodeBcd(nozzles_[nozzle].moneyTotal, out);
            break;
        default:
            break;
    }
}

bool Dispenser::Act(const CommandInfo& command, std::span<const std::uint8_t> data,
                    Clock::TimePoint now) {
    const std::size_t nozzle = command.nozzle >= 1 ? command.nozzle - 1U : 0U;
    // Every field a command carries is packed decimal; a dispenser refuses
    // one that is not.
    const auto value = DecodeBcd(data);
    switch (command.command) {
        case Command::Start:
            Start(now);
            break;
        case Command::Stop:
            Stop(now);
            break;
        case Command::MoneyPreset:
        case Command::VolumePreset: {
            // A delivery under way keeps its preset: the new one is refused.
            if (!value || DeliveryActive()) {
                return false;
            }
            const PresetKind kind =
                command.command == Command::MoneyPreset ? PresetKind::Money : PresetKind::Volume;
            // Zero asks for no limit.
            pending_ = *value == 0 ? Preset{} : Preset{kind, *value};
            break;
        }
        case Command::SetCounter:
            if (!value) {
                return false;
            }
            nozzles_[nozzle].volumeTotal = *value;
            break;
        case Command::Price:
            if (!value) {
                return false;
            }
            nozzles_[nozzle].priceField[command.level] = static_cast<std::uint16_t>(*value);
            break;
        case Command::PriceLevel:
            priceLevel_ = command.level;
            break;
        case Command::PriceMode:
            hostPriceMode_ = data[0] != 0;
            break;
        default:
            break;
    }
    return true;
}

// Does not advance time, so the figures are those of the last call that did.
DispenserView Dispenser::View() const {
    DispenserView view;
    view.number = number_;
    view.state = state_;
    view.wireStatus = WireStatus();
    view.hostStatus = protocol::HostStatusOf(view.wireStatus);
    view.nozzleOut = nozzleOut_;
    view.deliveryNozzle = deliveryNozzle_;
    view.priceLevel = priceLevel_;
    view.hostPriceMode = hostPriceMode_;
    view.pending = pending_;
    view.active = active_;
    view.volume = volume_;
    view.money = money_;
    view.unitPrice = unitPrice_;
    for (std::size_t i = 0; i < nozzles_.size(); ++i) {
        view.nozzles[i] = {nozzles_[i].priceField, nozzles_[i].volumeTotal, nozzles_[i].moneyTotal};
    }
    return view;
}

}  // namespace vm30::sim
