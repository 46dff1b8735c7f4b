#include "simulator/Line.h"

#include <stdexcept>
#include <string>

namespace vm30::sim {

namespace {

constexpr int kDefaultShortBytes = 1;
constexpr int kDefaultNoiseBytes = 3;
// Noise that holds no start byte, so it cannot be taken for a frame.
constexpr std::array<std::uint8_t, 4> kNoise = {0x00, 0xFF, 0x55, 0x0F};

}  // namespace

std::optional<FaultKind> FaultByName(std::string_view name) {
    for (const auto& info : kFaultKinds) {
        if (info.name == name) {
            return info.kind;
        }
    }
    return std::nullopt;
}

std::string_view NameOf(FaultKind kind) {
    for (const auto& info : kFaultKinds) {
        if (info.kind == kind) {
            return info.name;
        }
    }
    return "?";
}

DispenserLine::DispenserLine(LineConfig config, const Clock& clock)
    : config_(std::move(config)), clock_(clock) {
    if (const auto problem = config_.Problem()) {
        throw std::invalid_argument(std::string("simulator: ") + *problem);
    }
    const auto now = clock_.Now();
    for (const int number : config_.dispensers) {
        dispensers_[static_cast<std::size_t>(number)].emplace(number, config_, now);
    }
}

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

std::optional<Reply> DispenserLine::HandleLocked(std::span<const std::uint8_t> frame) {
    if (frame.size() < kFrameOverhead || frame[0] != kStartByte ||
        frame.size() != frame[3] + kFrameOverhead || !ChecksumHolds(frame)) {
        ++counters_.ignored;
        return std::nullopt;
    }
    const auto number = DispenserOf(frame[1]);
    const CommandInfo* command = FindCommand(frame[2]);
    if (!number || !dispensers_[static_cast<std::size_t>(*number)] || command == nullptr ||
        frame[3] != command->requestData) {
        ++counters_.ignored;
        return std::nullopt;
    }
    ++counters_.requests;

    // The fault this reply gets; a counted fault is used up by it.
    Fault applied;
    if (Fault* fault = ActiveFault(*number)) {
        applied = *fault;
        if (fault->count > 0 && --fault->count == 0) {
            *fault = {};
        }
    }
    const FaultKind kind = applied.kind;
    if (kind == FaultKind::Silent) {
        ++counters_.faulted;
        return std::nullopt;
    }
    Reply reply;
    if (kind == FaultKind::SlowReply) {
        reply.delay = applied.delay;
    } else if (kind == FaultKind::SlowBytes) {
        reply.byteGap = applied.delay;
    }

    auto& dispenser = *dispensers_[static_cast<std::size_t>(*number)];
    const auto data = dispenser.Execute(*command, frame.subspan(4, frame[3]), clock_.Now());
    if (!data) {
        ++counters_.ignored;
        return std::nullopt;
    }
    auto& bytes = reply.bytes;
    bytes.reserve(data->size() + kFrameOverhead + kNoise.size());
    bytes = {kStartByte, frame[1], static_cast<std::uint8_t>(frame[2] | kReplyFlag),
             static_cast<std::uint8_t>(data->size())};
    bytes.insert(bytes.end(), data->begin(), data->end());
    bytes.push_back(Checksum(std::span<const std::uint8_t>(bytes).subspan(1)));

    const int faultBytes = applied.bytes;
    switch (kind) {
        case FaultKind::BadChecksum:
            bytes.back() = static_cast<std::uint8_t>(bytes.back() + 1U);
            break;
        case FaultKind::ShortReply: {
            const auto withheld =
                static_cast<std::size_t>(faultBytes > 0 ? faultBytes : kDefaultShortBytes);
            bytes.resize(withheld >= bytes.size() ? 0 : bytes.size() - withheld);
            break;
        }
        case FaultKind::NoiseBeforeStart: {
            const int count = faultBytes > 0 ? faultBytes : kDefaultNoiseBytes;
            const auto size = static_cast<std::size_t>(count);
            bytes.insert(bytes.begin(), size, 0);
            for (std::size_t i = 0; i < size; ++i) {
                bytes[i] = kNoise[i % kNoise.size()];
            }
            break;
        }
        default:
            break;
    }
    if (kind != FaultKind::None) {
        ++counters_.faulted;
    }
    ++counters_.replies;
    return reply;
}

std::optional<Reply> DispenserLine::Handle(std::span<const std::uint8_t> frame) {
    const std::lock_guard lock(mutex_);
    return HandleLocked(frame);
}

std::vector<Reply> DispenserLine::Process(std::span<const std::uint8_t> bytes) {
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

void DispenserLine::LiftNozzle(int dispenser, int nozzle) {
    const std::lock_guard lock(mutex_);
    if (dispenser >= 1 && dispenser <= kMaxDispensers) {
        if (auto& d = dispensers_[static_cast<std::size_t>(dispenser)]) {
            d->LiftNozzle(nozzle, clock_.Now());
        }
    }
}

void DispenserLine::HangUp(int dispenser) {
    const std::lock_guard lock(mutex_);
    if (dispenser >= 1 && dispenser <= kMaxDispensers) {
        if (auto& d = dispensers_[static_cast<std::size_t>(dispenser)]) {
            d->HangUp(clock_.Now());
        }
    }
}

void DispenserLine::SetOutOfService(int dispenser, std::optional<PumpState> state) {
    const std::lock_guard lock(mutex_);
    if (dispenser >= 1 && dispenser <= kMaxDispensers) {
        if (auto& d = dispensers_[static_cast<std::size_t>(dispenser)]) {
            d->SetOutOfService(state, clock_.Now());
        }
    }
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
