// A line of simulated dispensers served on a pseudo-terminal in this
// process: the far side (a serial dispatcher, the tool, a host's test) opens
// DevicePath() as it would a serial port. For programs that want a line
// without hardware: the tool's default line, a station service's test
// channels, hosts' tests through a C interface. The simulator library
// (vm30_simulator, which a user links) implements it; nothing of the
// simulator's inside shows here.
//
// Thread-safe: the line answers from a thread of its own while the owner
// acts on the dispensers and sets faults. Destroying the object stops the
// line and removes the pseudo-terminal.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PumpStates.h"  // relative, as installed under <vm30/protocol/...>

namespace vm30::protocol {

// What the line can do to a reply on demand.
enum class FaultKind : std::uint8_t {
    None,
    Silent,            // the dispenser does not hear the request: nothing executed, no reply
    BadChecksum,       // reply sent with its checksum off by one
    ShortReply,        // reply sent without its last `bytes` bytes (default 1)
    NoiseBeforeStart,  // `bytes` noise bytes (default 3) go out before the start byte
    SlowReply,         // reply sent after `delay`
    SlowBytes,         // reply bytes sent `delay` apart
    // `bytes` bytes of AA 00 AA 00 ... (default 2) go out before the reply:
    // noise that holds start bytes.
    NoiseWithStartBytes,
    // The reply's header carries the address of dispenser `replyFrom` (0:
    // the address byte 00) instead of the one asked; its checksum holds.
    ForeignAddress,
};

struct FaultKindInfo {
    FaultKind kind;
    std::string_view name;
};

inline constexpr std::array<FaultKindInfo, 9> kFaultKinds{{
    {FaultKind::None, "none"},
    {FaultKind::Silent, "silent"},
    {FaultKind::BadChecksum, "bad-checksum"},
    {FaultKind::ShortReply, "short-reply"},
    {FaultKind::NoiseBeforeStart, "noise"},
    {FaultKind::SlowReply, "slow-reply"},
    {FaultKind::SlowBytes, "slow-bytes"},
    {FaultKind::NoiseWithStartBytes, "noise-aa"},
    {FaultKind::ForeignAddress, "foreign-address"},
}};

constexpr std::optional<FaultKind> FaultByName(std::string_view name) noexcept {
    for (const auto& info : kFaultKinds) {
        if (info.name == name) {
            return info.kind;
        }
    }
    return std::nullopt;
}

constexpr std::string_view NameOf(FaultKind kind) noexcept {
    for (const auto& info : kFaultKinds) {
        if (info.kind == kind) {
            return info.name;
        }
    }
    return "?";
}

struct Fault {
    FaultKind kind = FaultKind::None;
    int count = -1;  // replies it affects; -1 until cleared
    int bytes = 0;   // ShortReply / NoiseBeforeStart; 0 takes the default
    std::chrono::steady_clock::duration delay{};  // SlowReply / SlowBytes
    int replyFrom = 0;  // ForeignAddress: dispenser 1..32 the reply claims; 0: address byte 00
};

// How a dispenser acknowledges a command whose reply carries no data: the
// protocol leaves the header of such a reply open, and dispensers differ.
enum class AckStyle : std::uint8_t {
    Flagged,  // the command code with the reply flag set
    // The request's header unchanged: a command without data (start, stop,
    // price level) comes back byte for byte.
    Copy,
};

struct AckStyleInfo {
    AckStyle style;
    std::string_view name;
};

inline constexpr std::array<AckStyleInfo, 2> kAckStyles{{
    {AckStyle::Flagged, "flagged"},
    {AckStyle::Copy, "copy"},
}};

constexpr std::optional<AckStyle> AckStyleByName(std::string_view name) noexcept {
    for (const auto& info : kAckStyles) {
        if (info.name == name) {
            return info.style;
        }
    }
    return std::nullopt;
}

constexpr std::string_view NameOf(AckStyle style) noexcept {
    return style == AckStyle::Copy ? "copy" : "flagged";
}

// The adapter between the line and the computer, as USB serial and RS-485
// converters behave.
struct AdapterModel {
    // Every request byte comes back at once, before any reply, whether a
    // dispenser answers or not (a 2-wire RS-485 converter hears itself).
    bool echo = false;
    // Bytes towards the computer (echo and replies) are handed over only at
    // the adapter's ticks this far apart, as a USB adapter's latency timer
    // does; 0: at once.
    std::chrono::milliseconds latencyTimer{0};
};

struct SimulatedLineOptions {
    // The configuration byte the driver is given: the line uses its scales.
    std::uint8_t config = 0x49;
    std::vector<int> dispensers;  // numbers 1..32 on the line; empty: all 32
    double timeFactor = 1.0;      // > 1 runs deliveries faster than real time
    double flowLitresPerMinute = 40.0;
    int autoLiftNozzle = 1;  // nozzle a start lifts when none is out; 0: wait for LiftNozzle
    bool pace = false;       // send at line speed (4800 bit/s, 10 bit times a byte)
    // Every nozzle starts with a unit price at both levels (docs/simulator.md
    // lists them), so a delivery started without setting one costs money.
    // false: they start at 0.
    bool defaultPrices = true;
    // A stable path for the device: a symbolic link kept across DropLine and
    // RestoreLine. Empty: none, and DevicePath() names the pseudo-terminal.
    std::string linkPath;
    AdapterModel adapter;
    AckStyle ack = AckStyle::Flagged;
};

// What a dispenser itself shows, brought up to now.
struct SimulatedDispenser {
    PumpState state = PumpState::Idle;
    std::uint8_t hostStatus = 0;  // the status byte as the driver reports it
    int nozzleOut = 0;            // 0: every nozzle on its hook
    std::uint64_t volume = 0;     // current delivery, in 1e-7 litre as the wire carries it
    std::uint64_t money = 0;      // current delivery, in 1/amountScale money units
    std::array<std::uint64_t, 6> volumeTotals{};  // nozzles 1..6, in 1e-7 litre
};

class SimulatedLine {
public:
    SimulatedLine() = default;
    SimulatedLine(const SimulatedLine&) = delete;
    SimulatedLine& operator=(const SimulatedLine&) = delete;
    SimulatedLine(SimulatedLine&&) = delete;
    SimulatedLine& operator=(SimulatedLine&&) = delete;
    virtual ~SimulatedLine() = default;

    // The path to open as the line's serial device.
    [[nodiscard]] virtual std::string DevicePath() const = 0;

    // The dispenser's own side. A dispenser, nozzle (1..6) or level (0, 1)
    // that is not there throws std::invalid_argument naming it.
    //
    // Sets a unit price at the dispenser, as its attendant would; `price`
    // is rounded to the line's price unit and must fit the four-digit field.
    virtual void SetPrice(int dispenser, int nozzle, int level, double price) = 0;
    virtual void LiftNozzle(int dispenser, int nozzle) = 0;
    virtual void HangUp(int dispenser) = 0;
    // Closed or Error take the dispenser out of service; Idle puts it back.
    virtual void SetService(int dispenser, PumpState state) = 0;
    [[nodiscard]] virtual SimulatedDispenser Read(int dispenser) = 0;

    // Faults on the replies of one dispenser (which win over the line's), or
    // of every dispenser on the line.
    virtual void SetFault(int dispenser, const Fault& fault) = 0;
    virtual void SetLineFault(const Fault& fault) = 0;
    virtual void ClearFaults() = 0;
    // The line disappears (the far side's reads and writes fail) and comes
    // back, under DevicePath() again (a new pseudo-terminal unless a link
    // path was given); both return once done. RestoreLine throws
    // std::runtime_error when no pseudo-terminal can be had.
    virtual void DropLine() = 0;
    virtual void RestoreLine() = 0;
    // The adapter's behaviour from the next byte on.
    virtual void SetAdapter(const AdapterModel& adapter) = 0;
    // The dispensers' acknowledgements from the next reply on.
    virtual void SetAck(AckStyle style) = 0;
};

// Starts serving. Throws std::runtime_error with one line saying what
// failed (options out of range, no pseudo-terminal on this platform or now).
std::unique_ptr<SimulatedLine> StartSimulatedLine(const SimulatedLineOptions& options);

}  // namespace vm30::protocol
