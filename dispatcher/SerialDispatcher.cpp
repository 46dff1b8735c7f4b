// The exchange logic of the serial dispatcher, the same on every platform:
// channel table, opening and reopening lines, reply assembly with timeouts,
// the validator call, retries, failure codes, statistics and trace.
#include "dispatcher/SerialDispatcher.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "dispatcher/LineModes.h"
#include "dispatcher/ReplyAssembler.h"
#include "dispatcher/SerialLine.h"

namespace vm30::station {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kChannelCount = kLastChannel - kFirstChannel + 1;

// Time on the wire of count characters of the given width at the speed.
Clock::duration WireTime(std::size_t count, unsigned bitsPerCharacter,
                         std::int32_t speed) noexcept {
    if (speed <= 0) {
        return Clock::duration{};
    }
    const auto micros = static_cast<std::int64_t>(count) * bitsPerCharacter * 1'000'000LL / speed;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds{micros});
}

milliseconds CeilMilliseconds(Clock::duration d) noexcept {
    return d.count() <= 0 ? milliseconds{0} : std::chrono::ceil<milliseconds>(d);
}

}  // namespace

struct SerialDispatcher::Channel {
    std::uint8_t number = 0;

    // Guards everything below that is not atomic. Recursive: the validator
    // and the settings handler, called with it held, call back into the
    // dispatcher for the same channel.
    mutable std::recursive_mutex mutex;
    SerialLine line;
    std::string path;
    LineOptions options;
    // Settings of the last Configure with a known mode and speed: the line
    // is opened and set up with them when an exchange finds it closed.
    bool settingsKnown = false;
    CharacterFormat format{};
    std::int32_t speed = 0;
    ReplyValidator validator;
    LineSettingsHandler handler;
    TraceHook trace;

    // Read without the lock: the validator asks for the link state in the
    // middle of an exchange, and hosts may poll these from other threads.
    std::atomic<std::uint8_t> linkState{0};
    std::atomic<std::int32_t> lastFailure{0};
    std::atomic<std::int16_t> lastVerdict{-1};
    std::atomic<std::int16_t> attemptVerdict{-1};
    std::atomic<int> systemError{0};

    // Separate from the exchange lock so that a snapshot never waits for a
    // reply.
    mutable std::mutex statisticsMutex;
    LineStatistics statistics;

    std::int32_t Fail(Failure failure) noexcept {
        lastFailure.store(Code(failure));
        return Code(failure);
    }

    void Count(std::uint64_t LineStatistics::*counter, std::uint64_t amount = 1) {
        const std::lock_guard guard(statisticsMutex);
        statistics.*counter += amount;
    }

    // The line failed under an exchange: close it so the next one reopens.
    std::int32_t LineFailed(int error) noexcept {
        systemError.store(error);
        line.Close();
        linkState.store(0);
        return Code(Failure::IoError);
    }

    void Emit(const TraceEvent& event) const {
        if (trace) {
            trace(event);
        }
    }
};

SerialDispatcher::SerialDispatcher(const LineOptions& options)
    : channels_(std::make_unique<Channel[]>(kChannelCount)) {
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        channels_[i].number = static_cast<std::uint8_t>(kFirstChannel + i);
        channels_[i].options = options;
    }
}

SerialDispatcher::~SerialDispatcher() = default;

SerialDispatcher::Channel* SerialDispatcher::Find(std::uint8_t channel) const noexcept {
    if (channel < kFirstChannel || channel > kLastChannel) {
        return nullptr;
    }
    return &channels_[channel - kFirstChannel];
}

// --- Set-up ------------------------------------------------------------------

std::int32_t SerialDispatcher::AssignLine(std::uint8_t channel, std::string_view path) {
    Channel* c = Find(channel);
    if (c == nullptr) {
        return Code(Failure::BadChannel);
    }
    const std::lock_guard guard(c->mutex);
    if (c->path != path) {
        c->line.Close();
        c->linkState.store(0);
        c->settingsKnown = false;
        c->path.assign(path);
    }
    return 0;
}

std::string SerialDispatcher::PathOf(std::uint8_t channel) const {
    const Channel* c = Find(channel);
    if (c == nullptr) {
        return {};
    }
    const std::lock_guard guard(c->mutex);
    return c->path;
}

void SerialDispatcher::CloseLine(std::uint8_t channel) {
    Channel* c = Find(channel);
    if (c == nullptr) {
        return;
    }
    const std::lock_guard guard(c->mutex);
    c->line.Close();
    c->linkState.store(0);
}

std::int32_t SerialDispatcher::SetOptions(std::uint8_t channel, const LineOptions& options) {
    Channel* c = Find(channel);
    if (c == nullptr) {
        return Code(Failure::BadChannel);
    }
    const std::lock_guard guard(c->mutex);
    c->options = options;
    return 0;
}

void SerialDispatcher::SetOptions(const LineOptions& options) {
    for (std::uint8_t ch = kFirstChannel; ch <= kLastChannel; ++ch) {
        SetOptions(ch, options);
    }
}

LineOptions SerialDispatcher::Options(std::uint8_t channel) const {
    const Channel* c = Find(channel);
    if (c == nullptr) {
        return {};
    }
    const std::lock_guard guard(c->mutex);
    return c->options;
}

void SerialDispatcher::SetTraceHook(const TraceHook& hook) {
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        const std::lock_guard guard(channels_[i].mutex);
        channels_[i].trace = hook;
    }
}

LineStatistics SerialDispatcher::Statistics(std::uint8_t channel) const {
    const Channel* c = Find(channel);
    if (c == nullptr) {
        return {};
    }
    const std::lock_guard guard(c->statisticsMutex);
    return c->statistics;
}

void SerialDispatcher::ResetStatistics(std::uint8_t channel) {
    Channel* c = Find(channel);
    if (c == nullptr) {
        return;
    }
    const std::lock_guard guard(c->statisticsMutex);
    c->statistics = LineStatistics{};
}

std::int16_t SerialDispatcher::LastVerdict(std::uint8_t channel) const {
    const Channel* c = Find(channel);
    return c == nullptr ? std::int16_t{-1} : c->lastVerdict.load();
}

int SerialDispatcher::LastSystemError(std::uint8_t channel) const {
    const Channel* c = Find(channel);
    return c == nullptr ? 0 : c->systemError.load();
}

std::string SerialDispatcher::DescribeFailure(std::uint8_t channel, std::int32_t code) const {
    std::string text = "channel " + std::to_string(channel);
    const Channel* c = Find(channel);
    if (c != nullptr) {
        const std::string path = PathOf(channel);
        text += path.empty() ? std::string(" (no device assigned)") : " (" + path + ")";
    }
    text += ": ";
    text += station::DescribeFailure(code);
    if (IsRejectedWithVerdict(code)) {
        constexpr char kHex[] = "0123456789ABCDEF";
        const std::uint8_t verdict = VerdictOf(code);
        text += " (verdict 0x";
        text += kHex[verdict >> 4U];
        text += kHex[verdict & 0x0FU];
        text += ')';
    }
    const bool lineFailure = code == Code(Failure::LineNotOpen) || code == Code(Failure::IoError);
    if (c != nullptr && lineFailure && c->systemError.load() != 0) {
        text += ": " + SerialLine::DescribeError(c->systemError.load());
    }
    return text;
}

// --- PortDispatcher ----------------------------------------------------------

std::int32_t SerialDispatcher::Configure(std::uint8_t channel, std::int32_t mode,
                                         std::int32_t speed) {
    Channel* c = Find(channel);
    if (c == nullptr) {
        return Code(Failure::BadChannel);
    }
    const std::lock_guard guard(c->mutex);
    const CharacterFormat* format = FindLineMode(mode);
    if (format == nullptr) {
        return c->Fail(Failure::UnknownMode);
    }
    if (!IsLineSpeed(speed)) {
        return c->Fail(Failure::UnknownSpeed);
    }
    if (c->path.empty()) {
        c->systemError.store(0);
        return c->Fail(Failure::LineNotOpen);
    }
    // Remembered even when the device cannot be opened now, so that
    // exchanges keep trying to open it (an adapter plugged in later).
    c->settingsKnown = true;
    c->format = *format;
    c->speed = speed;
    if (!c->line.IsOpen()) {
        c->linkState.store(0);
        if (const int error = c->line.Open(c->path.c_str()); error != 0) {
            c->systemError.store(error);
            return c->Fail(Failure::LineNotOpen);
        }
    }
    if (const int error = c->line.Configure(*format, speed); error != 0) {
        c->LineFailed(error);
        return c->Fail(Failure::IoError);
    }
    c->linkState.store(1);
    c->lastFailure.store(0);
    return 0;
}

std::int32_t SerialDispatcher::GetLastFailure(std::uint8_t channel) {
    const Channel* c = Find(channel);
    return c == nullptr ? Code(Failure::BadChannel) : c->lastFailure.load();
}

void SerialDispatcher::SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) {
    Channel* c = Find(channel);
    if (c != nullptr) {
        c->attemptVerdict.store(verdict);
        c->lastVerdict.store(verdict);
    }
}

std::uint8_t SerialDispatcher::GetLinkState(std::uint8_t channel) {
    const Channel* c = Find(channel);
    return c == nullptr ? std::uint8_t{0} : c->linkState.load();
}

void SerialDispatcher::SetValidator(std::uint8_t channel, ReplyValidator validator) {
    Channel* c = Find(channel);
    if (c != nullptr) {
        const std::lock_guard guard(c->mutex);
        c->validator = validator;
    }
}

void SerialDispatcher::SetSettingsHandler(std::uint8_t channel, LineSettingsHandler handler) {
    Channel* c = Find(channel);
    if (c != nullptr) {
        const std::lock_guard guard(c->mutex);
        c->handler = handler;
    }
}

std::int32_t SerialDispatcher::Transfer(std::uint8_t channel, const std::uint8_t* frame,
                                        std::uint8_t frameLength, std::uint8_t* reply,
                                        std::uint8_t replyLength) {
    Channel* c = Find(channel);
    if (c == nullptr) {
        return Code(Failure::BadChannel);
    }
    const std::lock_guard guard(c->mutex);
    if (frame == nullptr || frameLength == 0 || (reply == nullptr && replyLength > 0)) {
        return c->Fail(Failure::BadRequest);
    }
    const LineOptions options = c->options;
    const ReplyValidator validator = c->validator;

    // Opens a line that is closed (never opened by Configure, or gone after
    // an I/O error) with the remembered settings, then lets the driver
    // re-apply its own through the settings handler.
    auto reopen = [&]() -> std::int32_t {
        if (!c->settingsKnown || c->path.empty()) {
            c->systemError.store(0);
            return Code(Failure::LineNotOpen);
        }
        if (const int error = c->line.Open(c->path.c_str()); error != 0) {
            c->systemError.store(error);
            return Code(Failure::LineNotOpen);
        }
        if (const int error = c->line.Configure(c->format, c->speed); error != 0) {
            return c->LineFailed(error);
        }
        c->linkState.store(1);
        c->Count(&LineStatistics::reopens);
        if (c->handler) {
            try {
                c->handler(channel);
            } catch (...) {
                c->Fail(Failure::CallbackRaised);
                throw;
            }
        }
        return c->line.IsOpen() && c->linkState.load() == 1 ? 0 : Code(Failure::LineNotOpen);
    };

    auto attempt = [&](std::uint8_t number) -> std::int32_t {
        if (!c->line.IsOpen()) {
            if (const std::int32_t code = reopen(); code != 0) {
                return code;
            }
        }
        c->Count(number == 0 ? &LineStatistics::exchanges : &LineStatistics::retries);
        if (const int error = c->line.PurgeInput(); error != 0) {
            c->Count(&LineStatistics::ioErrors);
            return c->LineFailed(error);
        }
        const Clock::time_point writeStart = Clock::now();
        const int writeError = c->line.Write(frame, frameLength, options.writeTimeout);
        const Clock::time_point sentAt = Clock::now();
        TraceEvent sent;
        sent.direction = TraceDirection::Sent;
        sent.channel = channel;
        sent.attempt = number;
        sent.time = sentAt;
        sent.bytes = frame;
        sent.count = frameLength;
        if (writeError != 0) {
            c->Count(&LineStatistics::ioErrors);
            sent.failure = c->LineFailed(writeError);
            c->Emit(sent);
            return sent.failure;
        }
        c->Emit(sent);
        if (replyLength == 0) {
            return 0;
        }

        // The response timeout runs from the moment the request's last byte
        // has left the line, not from when it was queued.
        const Clock::time_point firstByteDeadline =
            sentAt + WireTime(frameLength, c->format.BitsPerCharacter(), c->speed) +
            options.responseTimeout;
        ReplyAssembler assembler(reply, replyLength);
        std::uint8_t chunk[256];
        std::int32_t code = 0;
        while (!assembler.Complete()) {
            const milliseconds wait = assembler.Started()
                                          ? options.byteTimeout
                                          : CeilMilliseconds(firstByteDeadline - Clock::now());
            const std::ptrdiff_t n = c->line.Read(chunk, assembler.Wanted(), wait);
            if (n < 0) {
                code = c->LineFailed(static_cast<int>(-n));
                break;
            }
            if (n == 0) {
                code = Code(assembler.Started() ? Failure::ShortReply : Failure::NoReply);
                break;
            }
            assembler.Feed(chunk, static_cast<std::size_t>(n));
            if (!assembler.Started() && Clock::now() >= firstByteDeadline) {
                code = Code(Failure::NoReply);
                break;
            }
        }
        const Clock::time_point receivedAt = Clock::now();
        const Clock::duration roundTrip = receivedAt - writeStart;

        // The data length byte of a reply frame stands at position 3; the
        // frame is that many data bytes plus start byte, two header bytes,
        // length byte and checksum. Too few bytes to hold it are left to the
        // validator.
        constexpr std::uint8_t kFrameOverhead = 5;
        if (code == 0 && replyLength >= kFrameOverhead &&
            static_cast<unsigned>(reply[3]) + kFrameOverhead != replyLength) {
            code = Code(Failure::WrongLength);
        }

        std::int16_t verdict = -1;
        if (code == 0 && validator) {
            c->attemptVerdict.store(-1);
            const std::uint8_t count = assembler.Collected();
            bool accepted = false;
            try {
                // The two values the validator ignores carry the expected
                // length and the attempt number, for validators of other
                // hosts that want them.
                accepted = validator(channel, reply, replyLength, count, number);
            } catch (...) {
                c->Fail(Failure::CallbackRaised);
                throw;
            }
            verdict = c->attemptVerdict.load();
            if (!accepted) {
                code = verdict >= 0 ? RejectedCode(static_cast<std::uint8_t>(verdict))
                                    : Code(Failure::RejectedWithoutVerdict);
            }
        }

        {
            const std::lock_guard statisticsGuard(c->statisticsMutex);
            LineStatistics& s = c->statistics;
            s.noiseBytes += assembler.NoiseDiscarded();
            if (code == 0) {
                ++s.accepted;
                s.roundTripTotal += roundTrip;
                if (roundTrip > s.roundTripMax) {
                    s.roundTripMax = roundTrip;
                }
            } else if (code == Code(Failure::NoReply)) {
                ++s.timeouts;
            } else if (code == Code(Failure::ShortReply)) {
                ++s.shortReplies;
            } else if (code == Code(Failure::IoError)) {
                ++s.ioErrors;
            } else {
                ++s.rejected;
                if (code == Code(Failure::WrongLength)) {
                    ++s.wrongLength;
                } else if (IsRejectedWithVerdict(code)) {
                    ++s.rejectedByVerdict[VerdictOf(code)];
                } else {
                    ++s.rejectedWithoutVerdict;
                }
            }
        }

        TraceEvent received;
        received.direction = TraceDirection::Received;
        received.channel = channel;
        received.attempt = number;
        received.time = receivedAt;
        received.bytes = reply;
        received.count = assembler.Collected();
        received.noiseDiscarded = assembler.NoiseDiscarded();
        received.failure = code;
        received.verdict = verdict;
        received.roundTrip = roundTrip;
        c->Emit(received);
        return code;
    };

    std::int32_t code = 0;
    for (unsigned number = 0; number <= options.retries; ++number) {
        code = attempt(static_cast<std::uint8_t>(number));
        // A line that cannot be opened will not open on a retry either.
        if (code == 0 || code == Code(Failure::LineNotOpen)) {
            break;
        }
    }
    c->lastFailure.store(code);
    return code;
}

}  // namespace vm30::station
