// A line of simulated dispensers: it answers request frames as the
// dispensers on it would, and damages or withholds replies on demand.
// Thread-safe: the pseudo-terminal server answers from its own thread while
// tests and the tool inspect the dispensers and set faults.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "protocol/SimulatedLine.h"
#include "simulator/Clock.h"
#include "simulator/Dispenser.h"
#include "simulator/RequestParser.h"

namespace vm30::sim {

// Faults are the simulated line's own vocabulary (protocol/SimulatedLine.h).
using protocol::AckStyle;
using protocol::Fault;
using protocol::FaultByName;
using protocol::FaultKind;
using protocol::kFaultKinds;
using protocol::NameOf;

// A reply frame and how the line is to send it.
struct Reply {
    std::vector<std::uint8_t> bytes;
    Clock::Duration delay{};    // before the first byte
    Clock::Duration byteGap{};  // between bytes (beyond line pacing)
};

struct LineCounters {
    std::uint64_t requests = 0;  // whole frames for a dispenser on the line
    std::uint64_t replies = 0;
    std::uint64_t ignored = 0;  // frames for nobody, unknown codes, wrong lengths, refusals
    std::uint64_t faulted = 0;  // replies withheld or damaged on demand
};

class DispenserLine {
public:
    explicit DispenserLine(LineConfig config = {}, const Clock& clock = SteadyClock::Instance());

    // One request frame in, the reply out, or nothing when the line stays
    // silent: a bad frame, a dispenser that is not there, an unknown code, a
    // data length the code does not take, a refused request, or a fault.
    std::optional<Reply> Handle(std::span<const std::uint8_t> frame);

    // Any bytes in: what the line answers, in order. Keeps a partial frame
    // for the next call. This is the whole receive path without the device.
    std::vector<Reply> Process(std::span<const std::uint8_t> bytes);
    void ResetReceiver();

    // Faults for the whole line, or for one dispenser (which takes
    // precedence over the line's).
    void SetLineFault(const Fault& fault);
    void SetFault(int dispenser, const Fault& fault);
    void ClearFaults();
    // How replies without data are acknowledged, from the next one on.
    void SetAck(AckStyle style);
    [[nodiscard]] AckStyle Ack() const;

    // The dispensers' own side. Unknown numbers are ignored.
    void SetPriceField(int dispenser, int nozzle, int level, std::uint16_t field);
    void LiftNozzle(int dispenser, int nozzle);
    void HangUp(int dispenser);
    void SetOutOfService(int dispenser, std::optional<PumpState> state);

    [[nodiscard]] bool Has(int dispenser) const;
    // Brought up to the clock's now.
    [[nodiscard]] std::optional<DispenserView> View(int dispenser);
    [[nodiscard]] LineCounters Counters() const;
    [[nodiscard]] RequestParser::Counters ParserCounters() const;
    [[nodiscard]] const LineConfig& Config() const noexcept { return config_; }
    [[nodiscard]] const Clock& GetClock() const noexcept { return clock_; }

private:
    std::optional<Reply> HandleLocked(std::span<const std::uint8_t> frame);
    struct Addressee {
        int number;
        Dispenser* dispenser;
        const CommandInfo* command;
    };
    // The dispenser a well-formed request is for, with its command; empty
    // when the line stays silent on it.
    std::optional<Addressee> AddresseeOf(std::span<const std::uint8_t> frame);
    Fault TakeFault(int dispenser);
    template <typename F>
    void AtDispenser(int dispenser, F&& action);
    Fault* ActiveFault(int dispenser);

    LineConfig config_;
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::array<std::optional<Dispenser>, kMaxDispensers + 1> dispensers_;
    Fault lineFault_;
    std::array<Fault, kMaxDispensers + 1> faults_{};
    RequestParser parser_;
    LineCounters counters_;
};

}  // namespace vm30::sim
