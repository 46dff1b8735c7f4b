// A line of simulated dispensers answering requests, with faults on demand.
#include "simulator/Line.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "link/FrameLayout.h"

namespace vm30::sim {

namespace {

constexpr int kDefaultShortBytes = 1;
constexpr int kDefaultNoiseBytes = 3;
// Noise that holds no start byte, so it cannot be taken for a frame.
constexpr std::array<std::uint8_t, 4> kNoise = {0x00, 0xFF, 0x55, 0x0F};
// Noise that does: each start byte begins a frame that does not check out.
constexpr int kDefaultStartNoiseBytes = 2;
// The default two bytes put the start byte and 0x00 before the reply, so a reader that locks on to
// them takes the real start byte for the command code and the real address for the data length.
constexpr std::array<std::uint8_t, 2> kStartNoise = {frame::kStartByte, 0x00};

}  // namespace

DispenserLine::DispenserLine(LineConfig config, const Clock& clock)
    : config_(std::move(config)), clock_(clock) {
    // The configuration is checked before its dispenser numbers serve as array indexes.
    if (const auto problem = config_.Problem()) {
        throw std::invalid_argument(std::string("simulator: ") + *problem);
    }
    const auto now = clock_.Now();
    for (const int number : config_.dispensers) {
        // The number is the index itself, so slot 0 stays empty. The dispenser is built from the
        // member, because the parameter has been moved from.
        dispensers_[static_cast<std::size_t>(number)].emplace(number, config_, now);
    }
}

// Returns the stored slot rather than a copy, so that TakeFault can count it down in place. While
// a dispenser has a fault of its own, the line's fault is neither applied nor used up for it.
Fault* DispenserLine::ActiveFault(int dispenser) {
    Fault& own = faults_[static_cast<std::size_t>(dispenser)];
    if (own.kind != FaultKind::None) {
        return &own;
    }
    if (lineFault_.kind != FaultKind::None) {
        return &lineFault_;
    }
    return nullptr;
}

std::optional<DispenserLine::Addressee> DispenserLine::AddresseeOf(
    std::span<const std::uint8_t> frame) {
    // The minimum size comes first because the length byte is read before the frame's full size
    // can be checked.
    if (frame.size() < protocol::FrameSize(0) || frame[0] != frame::kStartByte) {
        return std::nullopt;
    }
    const auto body = frame.subspan(1);
    const std::uint8_t length = body[frame::kBodyDataLength];
    // The size must match exactly: a frame with trailing bytes is turned away just like a
    // truncated one.
    if (frame.size() != protocol::FrameSize(length) || !protocol::ChecksumHolds(frame)) {
        return std::nullopt;
    }
    const auto number = protocol::DispenserOf(body[frame::kBodyAddress]);
    const CommandInfo* command = protocol::FindCommand(body[frame::kBodyCommand]);
    // The number is tested before it is used as an index, and the command before its request size
    // is read.
    if (!number || !dispensers_[static_cast<std::size_t>(*number)] || command == nullptr ||
        length != command->requestData) {
        return std::nullopt;
    }
    return Addressee{*number, &*dispensers_[static_cast<std::size_t>(*number)], command};
}

// The fault this reply gets; a counted fault is used up by it.
Fault DispenserLine::TakeFault(int dispenser) {
    Fault applied;
    if (Fault* fault = ActiveFault(dispenser)) {
        // The copy is taken before the slot is counted down or cleared, so the last use still gets
        // the whole fault.
        applied = *fault;
        // With a count of 2, the first request leaves 1 in the slot and the second clears it. A
        // count of 0 is never decremented, so that fault stays until it is replaced or cleared.
        if (fault->count > 0 && --fault->count == 0) {
            *fault = {};
        }
    }
    return applied;
}

namespace {

std::vector<std::uint8_t> ReplyFrame(std::uint8_t address, std::uint8_t code,
                                     const std::vector<std::uint8_t>& data, AckStyle ack) {
    const bool copy = data.empty() && ack == AckStyle::Copy;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(protocol::FrameSize(data.size()) + kNoise.size());
    bytes = {frame::kStartByte, address,
             copy ? code : static_cast<std::uint8_t>(code | protocol::kReplyFlag),
             static_cast<std::uint8_t>(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.push_back(frame::Checksum(bytes.data() + 1, bytes.size() - 1));
    return bytes;
}

// `count` bytes of the repeated pattern before the frame.
void Prepend(std::vector<std::uint8_t>& bytes, std::span<const std::uint8_t> pattern, int count) {
    const auto size = static_cast<std::size_t>(count);
    bytes.insert(bytes.begin(), size, 0);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = pattern[i % pattern.size()];
    }
}

// The address byte the reply's header carries.
std::uint8_t ReplyAddress(std::uint8_t asked, const Fault& fault) {
    if (fault.kind != FaultKind::ForeignAddress) {
        return asked;
    }
    // A number outside the valid range gives address 0, which names no dispenser. The checksum is
    // computed over the substituted address, so only the sender is wrong in such a reply.
    return fault.replyFrom >= 1 && fault.replyFrom <= kMaxDispensers
               ? protocol::AddressByte(fault.replyFrom)
               : std::uint8_t{0};
}

// Damages a whole reply frame as the fault asks.
void Damage(std::vector<std::uint8_t>& bytes, const Fault& fault) {
    switch (fault.kind) {
        case FaultKind::BadChecksum:
            // Adding one, with 0xFF wrapping to 0x00, shifts the sum by exactly one, so the check
            // is certain to fail.
            bytes.back() = static_cast<std::uint8_t>(bytes.back() + 1U);
            break;
        case FaultKind::ShortReply: {
            const auto withheld =
                static_cast<std::size_t>(fault.bytes > 0 ? fault.bytes : kDefaultShortBytes);
            // Bytes are cut from the end: withholding 3 of 8 leaves the first 5. Asking for the
            // whole frame or more leaves an empty reply.
            bytes.resize(withheld >= bytes.size() ? 0 : bytes.size() - withheld);
            break;
        }
        case FaultKind::NoiseBeforeStart:
            Prepend(bytes, kNoise, fault.bytes > 0 ? fault.bytes : kDefaultNoiseBytes);
            break;
        case FaultKind::NoiseWithStartBytes:
            Prepend(bytes, kStartNoise, fault.bytes > 0 ? fault.bytes : kDefaultStartNoiseBytes);
            break;
        // The other kinds act elsewhere: silence and delays in HandleLocked, a foreign address in
        // ReplyAddress.
        default:
            break;
    }
}

}  // namespace

std::optional<Reply> DispenserLine::HandleLocked(std::span<const std::uint8_t> frame) {
    const auto addressee = AddresseeOf(frame);
    if (!addressee) {
        ++counters_.ignored;
        return std::nullopt;
    }
    ++counters_.requests;
    const Fault fault = TakeFault(addressee->number);
    if (fault.kind == FaultKind::Silent) {
        ++counters_.faulted;
        return std::nullopt;
    }
    const auto body = frame.subspan(1);
    const auto data = addressee->dispenser->Execute(
        *addressee->command, body.subspan(frame::kBodyData, body[frame::kBodyDataLength]),
        clock_.Now());
    if (!data) {
        ++counters_.ignored;
        return std::nullopt;
    }
    Reply reply;
    if (fault.kind == FaultKind::SlowReply) {
        reply.delay = fault.delay;
    } else if (fault.kind == FaultKind::SlowBytes) {
        reply.byteGap = fault.delay;
    }
    reply.bytes = ReplyFrame(ReplyAddress(body[frame::kBodyAddress], fault),
                             body[frame::kBodyCommand], *data, config_.ack);
    Damage(reply.bytes, fault);
    if (fault.kind != FaultKind::None) {
        ++counters_.faulted;
    }
    ++counters_.replies;
    return reply;
}

// Bypasses the parser, so a partial frame kept there by Process is left as it is.
std::optional<Reply> DispenserLine::Handle(std::span<const std::uint8_t> frame) {
    const std::lock_guard lock(mutex_);
    return HandleLocked(frame);
}

std::vector<Reply> DispenserLine::Process(std::span<const std::uint8_t> bytes) {
    // The lock is held for the whole batch, so no fault or nozzle change can slip in between two
    // frames of one call.
    const std::lock_guard lock(mutex_);
    std::vector<std::vector<std::uint8_t>> frames;
    parser_.Feed(bytes, frames);
    std::vector<Reply> replies;
    for (const auto& frame : frames) {
        if (auto reply = HandleLocked(frame)) {
            replies.push_back(std::move(*reply));
        }
    }
    return replies;
}

void DispenserLine::ResetReceiver() {
    const std::lock_guard lock(mutex_);
    parser_.Reset();
}

void DispenserLine::SetAck(AckStyle style) {
    const std::lock_guard lock(mutex_);
    config_.ack = style;
}

AckStyle DispenserLine::Ack() const {
    const std::lock_guard lock(mutex_);
    return config_.ack;
}

void DispenserLine::SetLineFault(const Fault& fault) {
    const std::lock_guard lock(mutex_);
    lineFault_ = fault;
}

void DispenserLine::SetFault(int dispenser, const Fault& fault) {
    const std::lock_guard lock(mutex_);
    if (dispenser >= 1 && dispenser <= kMaxDispensers) {
        faults_[static_cast<std::size_t>(dispenser)] = fault;
    }
}

void DispenserLine::ClearFaults() {
    const std::lock_guard lock(mutex_);
    lineFault_ = {};
    faults_.fill({});
}

// The action runs under the lock, so it must not call a locking method of the line. Callers read
// the clock inside the action, which keeps the times a dispenser sees in the order of the calls.
template <typename F>
void DispenserLine::AtDispenser(int dispenser, F&& action) {
    const std::lock_guard lock(mutex_);
    if (dispenser >= 1 && dispenser <= kMaxDispensers) {
        if (auto& d = dispensers_[static_cast<std::size_t>(dispenser)]) {
            std::forward<F>(action)(*d);
        }
    }
}

void DispenserLine::SetPriceField(int dispenser, int nozzle, int level, std::uint16_t field) {
    AtDispenser(dispenser, [&](Dispenser& d) { d.SetPriceField(nozzle, level, field); });
}

void DispenserLine::LiftNozzle(int dispenser, int nozzle) {
    AtDispenser(dispenser, [&](Dispenser& d) { d.LiftNozzle(nozzle, clock_.Now()); });
}

void DispenserLine::HangUp(int dispenser) {
    AtDispenser(dispenser, [&](Dispenser& d) { d.HangUp(clock_.Now()); });
}

void DispenserLine::SetOutOfService(int dispenser, std::optional<PumpState> state) {
    AtDispenser(dispenser, [&](Dispenser& d) { d.SetOutOfService(state, clock_.Now()); });
}

bool DispenserLine::Has(int dispenser) const {
    const std::lock_guard lock(mutex_);
    return dispenser >= 1 && dispenser <= kMaxDispensers &&
           dispensers_[static_cast<std::size_t>(dispenser)].has_value();
}

std::optional<DispenserView> DispenserLine::View(int dispenser) {
    const std::lock_guard lock(mutex_);
    if (dispenser < 1 || dispenser > kMaxDispensers) {
        return std::nullopt;
    }
    auto& d = dispensers_[static_cast<std::size_t>(dispenser)];
    if (!d) {
        return std::nullopt;
    }
    // A delivery moves on only when it is advanced, so the copy would be stale without this step;
    // it is also why this method is not const.
    d->Advance(clock_.Now());
    return d->View();
}

LineCounters DispenserLine::Counters() const {
    const std::lock_guard lock(mutex_);
    return counters_;
}

RequestParser::Counters DispenserLine::ParserCounters() const {
    const std::lock_guard lock(mutex_);
    return parser_.Stats();
}

}  // namespace vm30::sim
