// The exchange logic of the serial dispatcher, the same on every platform:
// channel table, opening and reopening lines, draining late bytes, reply
// collection with timeouts (matching, echo and resynchronisation are the
// ReplyCollector's), the validator call, retries, cancellation, failure
// codes, statistics and trace.
#include "dispatcher/SerialDispatcher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "dispatcher/LineModes.h"
#include "dispatcher/ReplyCollector.h"
#include "dispatcher/SerialLine.h"
#include "link/FrameLayout.h"
#include "protocol/Commands.h"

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

// A pause shorter than this costs more than the wake-up it saves.
constexpr std::chrono::microseconds kShortestPause{500};
// The line counts as quiet after this many character times without a byte,
// and at least kQuietAtLeast: a USB adapter hands bytes over at its latency
// timer's ticks, up to 16 ms apart.
constexpr std::size_t kQuietCharacters = 3;
constexpr milliseconds kQuietAtLeast{20};

// The request that learns a line's echo: no dispenser answers it with a
// copy of itself, since its reply carries data.
constexpr std::uint8_t kStateCode = 0x0F;
static_assert(protocol::FindCommand(kStateCode)->command == protocol::Command::State);
constexpr std::size_t kProbeLength = frame::lengths::kStateRequest + frame::kRequestOverhead;

void CountRejected(LineStatistics& s, std::int32_t code) noexcept {
    ++s.rejected;
    if (code == Code(Failure::WrongLength)) {
        ++s.wrongLength;
    } else if (code == Code(Failure::ForeignReply)) {
        ++s.foreignOnly;
    } else if (IsRejectedWithVerdict(code)) {
        ++s.rejectedByVerdict[VerdictOf(code)];
    } else {
        ++s.rejectedWithoutVerdict;
    }
}

// One Transfer call as its attempts see it.
struct Request {
    std::uint8_t channel = 0;
    const std::uint8_t* frame = nullptr;
    std::uint8_t frameLength = 0;
    std::uint8_t* reply = nullptr;
    std::uint8_t replyLength = 0;
    LineOptions options;
    ReplyValidator validator;
    bool probe = false;  // the dispatcher's own, learning the line's echo
};

// What one attempt found, filled in step by step.
struct Attempt {
    std::uint8_t number = 0;  // 0 for the first attempt, 1.. for retries
    std::int32_t code = 0;    // 0 while every step so far succeeded
    Clock::time_point writeStart{};
    Clock::time_point sentAt{};
    Clock::time_point receivedAt{};
    std::uint8_t collected = 0;  // reply bytes from the start byte on
    std::size_t noise = 0;       // bytes dropped before the start byte
    std::int16_t verdict = -1;   // the validator's, -1 if none
    std::uint32_t foreign = 0;   // frames set aside, by kind
    std::uint32_t echoes = 0;
    std::uint32_t setAside = 0;
    std::uint64_t wakeupsBefore = 0;  // the line's count when the attempt began

    [[nodiscard]] Clock::duration RoundTrip() const noexcept { return receivedAt - writeStart; }
};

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
    // What the line's echo turned out to be; a new or reopened line starts
    // again from Unknown (it may be another adapter).
    LineEcho echo = LineEcho::Unknown;
    // The last attempt ended without a reply: its answer may still arrive.
    bool drainPending = false;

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

    std::int32_t Fail(std::int32_t code) noexcept {
        lastFailure.store(code);
        return code;
    }
    std::int32_t Fail(Failure failure) noexcept { return Fail(Code(failure)); }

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
    // A wait ended by an error: a cancel leaves the line as it is.
    std::int32_t WaitFailed(int error) noexcept {
        return error == SerialLine::InterruptedError() ? Code(Failure::Cancelled)
                                                       : LineFailed(error);
    }

    void Emit(const TraceEvent& event) const {
        if (trace) {
            trace(event);
        }
    }

    // --- Opening -------------------------------------------------------------
    std::int32_t OpenAndConfigure() noexcept;
    std::int32_t Reopen();

    void LineSetUp();

    // --- One exchange, step by step -------------------------------------------
    void RunAttempt(const Request& request, Attempt& attempt);
    void Drain(const Request& request, Attempt& attempt);
    void Send(const Request& request, Attempt& attempt);
    void Collect(const Request& request, Attempt& attempt);
    // Reads what comes back after a frame whose write returned at sentAt
    // into the collector until it accepts a reply or the timeouts end the
    // wait; 0, or the code of a failed wait.
    std::int32_t Gather(ReplyCollector& collector, std::uint8_t frameLength,
                        Clock::time_point sentAt, const LineOptions& timing);
    LineEcho ProbeEcho(const Request& request, Attempt& attempt);
    [[nodiscard]] std::chrono::microseconds RestOnWire(
        const ReplyCollector& collector) const noexcept;
    void Account(const Request& request, const Attempt& attempt);
    void CountOutcome(const Attempt& attempt);

    // --- What the collector calls back --------------------------------------------
    struct Exchange {
        Channel* channel;
        const Request* request;
        Attempt* attempt;
    };
    static std::int32_t JudgeReply(void* context, const std::uint8_t* reply, std::uint8_t count,
                                   std::int16_t& verdict);
    static void TraceSkipped(void* context, SkipReason reason, const std::uint8_t* bytes,
                             std::size_t count, std::int32_t code);
};

// Opens the line if it is closed and sets it up with the remembered format
// and speed: the one path by which Configure and a reopen bring a line up.
// 0, LineNotOpen (the device cannot be opened) or IoError (the line is
// closed again).
std::int32_t SerialDispatcher::Channel::OpenAndConfigure() noexcept {
    if (!line.IsOpen()) {
        linkState.store(0);
        if (const int error = line.Open(path.c_str()); error != 0) {
            systemError.store(error);
            return Code(SerialLine::IsInUse(error) ? Failure::LineInUse : Failure::LineNotOpen);
        }
        echo = LineEcho::Unknown;
        drainPending = false;
    }
    if (const int error = line.Configure(format, speed); error != 0) {
        return LineFailed(error);
    }
    linkState.store(1);
    LineSetUp();
    return 0;
}

// Records and traces how the line came up.
void SerialDispatcher::Channel::LineSetUp() {
    {
        const std::lock_guard guard(statisticsMutex);
        statistics.lowLatency = line.LowLatency();
        statistics.echo = echo;
    }
    TraceEvent event;
    event.direction = TraceDirection::LineSetUp;
    event.channel = number;
    event.time = Clock::now();
    event.lowLatency = line.LowLatency();
    Emit(event);
}

// Brings back a line that is closed (never opened by Configure, or gone
// after an I/O error) with the remembered settings, then lets the driver
// re-apply its own through the settings handler.
std::int32_t SerialDispatcher::Channel::Reopen() {
    if (!settingsKnown || path.empty()) {
        systemError.store(0);
        return Code(Failure::LineNotOpen);
    }
    if (const std::int32_t code = OpenAndConfigure(); code != 0) {
        return code;
    }
    Count(&LineStatistics::reopens);
    if (handler) {
        try {
            handler(number);
        } catch (...) {
            Fail(Failure::CallbackRaised);
            throw;
        }
    }
    return line.IsOpen() && linkState.load() == 1 ? 0 : Code(Failure::LineNotOpen);
}

// One attempt: a closed line is reopened first; late bytes of a failed
// attempt before it are drained; then the request is sent, its reply
// collected and judged, and the outcome accounted for. The code ends up in
// attempt.code.
void SerialDispatcher::Channel::RunAttempt(const Request& request, Attempt& attempt) {
    if (!line.IsOpen()) {
        if (attempt.code = Reopen(); attempt.code != 0) {
            return;
        }
    }
    Count(attempt.number == 0 ? &LineStatistics::exchanges : &LineStatistics::retries);
    attempt.wakeupsBefore = line.Wakeups();
    Drain(request, attempt);
    if (attempt.code == 0) {
        Send(request, attempt);
    }
    if (attempt.code == 0 && request.replyLength > 0) {
        Collect(request, attempt);
        Account(request, attempt);
    } else {
        Count(&LineStatistics::wakeups, line.Wakeups() - attempt.wakeupsBefore);
    }
    drainPending = attempt.code != 0 && line.IsOpen();
}

// After an attempt without a reply, the reply may still be on its way: it
// would land in this exchange, where the purge before the write cannot see
// it yet. Bytes are read and dropped until the line is quiet (a few
// characters, at least an adapter's latency tick), for at most the byte
// timeout.
void SerialDispatcher::Channel::Drain(const Request& request, Attempt& attempt) {
    if (!drainPending) {
        return;
    }
    drainPending = false;
    const milliseconds quiet =
        std::max(kQuietAtLeast,
                 CeilMilliseconds(WireTime(kQuietCharacters, format.BitsPerCharacter(), speed)));
    const Clock::time_point until = Clock::now() + request.options.byteTimeout;
    std::array<std::uint8_t, 64> sink{};
    for (;;) {
        const milliseconds left = CeilMilliseconds(until - Clock::now());
        if (left.count() <= 0) {
            return;
        }
        const std::ptrdiff_t n = line.Read(sink.data(), sink.size(), std::min(quiet, left));
        if (n <= 0) {
            if (n < 0) {
                attempt.code = WaitFailed(static_cast<int>(-n));
                Count(attempt.code == Code(Failure::Cancelled) ? &LineStatistics::cancelled
                                                               : &LineStatistics::ioErrors);
            }
            return;
        }
        Count(&LineStatistics::staleBytes, static_cast<std::uint64_t>(n));
    }
}

// Discards input that belongs to no reply of this request, writes the frame
// and traces it.
void SerialDispatcher::Channel::Send(const Request& request, Attempt& attempt) {
    if (const int error = line.PurgeInput(); error != 0) {
        Count(&LineStatistics::ioErrors);
        attempt.code = LineFailed(error);
        return;
    }
    attempt.writeStart = Clock::now();
    const int writeError =
        line.Write(request.frame, request.frameLength, request.options.writeTimeout);
    attempt.sentAt = Clock::now();
    if (writeError != 0) {
        attempt.code = WaitFailed(writeError);
        Count(attempt.code == Code(Failure::Cancelled) ? &LineStatistics::cancelled
                                                       : &LineStatistics::ioErrors);
    }
    TraceEvent sent;
    sent.direction = TraceDirection::Sent;
    sent.channel = request.channel;
    sent.attempt = attempt.number;
    sent.time = attempt.sentAt;
    sent.bytes = request.frame;
    sent.count = request.frameLength;
    sent.failure = attempt.code;
    sent.probe = request.probe;
    Emit(sent);
}

// Reads what comes back into request.reply and lets the collector sort it
// until it accepts a reply. Leaves the outcome in attempt.code.
void SerialDispatcher::Channel::Collect(const Request& request, Attempt& attempt) {
    Exchange exchange{this, &request, &attempt};
    const ReplyRules rules{request.options.replyAddress, request.options.echo, echo};
    ReplyCollector collector(request.frame, request.frameLength, request.reply, request.replyLength,
                             rules, ReplyCollector::Hooks{&JudgeReply, &TraceSkipped, &exchange});
    attempt.code = Gather(collector, request.frameLength, attempt.sentAt, request.options);
    collector.Finish();
    // The wait ended here; a probe after it is not the reply's round trip.
    attempt.receivedAt = Clock::now();
    if (attempt.code == 0 && collector.CopyInDoubt()) {
        collector.Decide(ProbeEcho(request, attempt));
    }
    if (attempt.code == 0) {
        attempt.code = collector.Outcome();
    }
    attempt.collected = collector.Visible();
    attempt.verdict = collector.Verdict();
    attempt.noise = collector.NoiseDiscarded();
    attempt.foreign = collector.Foreign();
    attempt.echoes = collector.Echoes();
    attempt.setAside = collector.SetAside();
    echo = collector.Learned();
}

// The response timeout bounds the wait for a start byte (also after a
// candidate set aside), the byte timeout the gaps within an echo or a
// candidate.
std::int32_t SerialDispatcher::Channel::Gather(ReplyCollector& collector, std::uint8_t frameLength,
                                               Clock::time_point sentAt,
                                               const LineOptions& timing) {
    // The response timeout runs from the moment the request's last byte has
    // left the line, not from when it was queued.
    const Clock::duration onWire = WireTime(frameLength, format.BitsPerCharacter(), speed);
    const Clock::time_point firstByteDeadline = sentAt + onWire + timing.responseTimeout;
    std::array<std::uint8_t, 256> chunk{};
    // Right after the write nothing can be there yet: the first read waits
    // before it looks.
    auto start = SerialLine::ReadStart::Wait;
    while (!collector.Accepted()) {
        const bool inProgress = collector.InProgress();
        const Clock::time_point now = Clock::now();
        if (!inProgress && now >= firstByteDeadline) {
            return 0;
        }
        const milliseconds wait =
            inProgress ? timing.byteTimeout : CeilMilliseconds(firstByteDeadline - now);
        const std::size_t asked = std::min(chunk.size(), collector.Wanted());
        const auto began = start;
        const std::ptrdiff_t n = line.Read(chunk.data(), asked, wait, start, collector.Awaited());
        if (n < 0) {
            return WaitFailed(static_cast<int>(-n));
        }
        if (n == 0 && inProgress) {
            return 0;
        }
        collector.Feed(chunk.data(), static_cast<std::size_t>(n));
        // A read that got all it asked for may have left more behind; one
        // that got less has emptied the line.
        start = static_cast<std::size_t>(n) == asked ? SerialLine::ReadStart::Look
                                                     : SerialLine::ReadStart::Wait;
        // Bytes that ended a wait begin something on its way: its rest
        // passes before the next look, whose wait then takes the tail.
        if (const auto rest = RestOnWire(collector);
            began == SerialLine::ReadStart::Wait && rest.count() > 0) {
            if (line.Pause(rest) != 0) {
                return Code(Failure::Cancelled);
            }
            start = SerialLine::ReadStart::Look;
        }
    }
    return 0;
}

// A copy of the request came back and nothing after it, on a line not
// known yet: an adapter's echo ahead of a mute dispenser, or a dispenser
// that acknowledges by repeating the request. Their bytes are the same, and
// so is their timing on a pseudo-terminal or behind a latency timer. A
// state request to the same dispenser tells them apart: an adapter sends
// it back too, a dispenser never answers it with its copy, and nothing
// coming back at all shows a line without echo. The probe's frames go to
// the trace but not into the statistics, which count the host's exchanges.
// Unknown when the probe failed (attempt.code says how).
LineEcho SerialDispatcher::Channel::ProbeEcho(const Request& request, Attempt& attempt) {
    // A frame too short to name a dispenser names none to ask.
    if (request.frameLength <= 1 + frame::kBodyAddress) {
        return LineEcho::Unknown;
    }
    std::array<std::uint8_t, kProbeLength> probe{
        frame::kStartByte, request.frame[1 + frame::kBodyAddress], kStateCode, 0x00, 0x00};
    probe.back() = frame::Checksum(probe.data() + 1, probe.size() - 2);
    std::array<std::uint8_t, frame::lengths::kStateReply> reply{};
    const Request asked{request.channel,
                        probe.data(),
                        static_cast<std::uint8_t>(probe.size()),
                        reply.data(),
                        reply.size(),
                        request.options,
                        {},
                        true};
    Attempt sent;
    sent.number = attempt.number;
    Send(asked, sent);
    if (sent.code != 0) {
        attempt.code = sent.code;
        return LineEcho::Unknown;
    }
    ReplyCollector collector(probe.data(), asked.frameLength, reply.data(), asked.replyLength,
                             ReplyRules{false, EchoMode::Auto, LineEcho::Unknown}, {});
    if (const std::int32_t code =
            Gather(collector, asked.frameLength, sent.sentAt, request.options);
        code != 0) {
        attempt.code = code;
        return LineEcho::Unknown;
    }
    collector.Finish();
    TraceEvent received;
    received.direction = TraceDirection::Received;
    received.channel = request.channel;
    received.attempt = attempt.number;
    received.time = Clock::now();
    received.bytes = reply.data();
    received.count = collector.Visible();
    received.failure = collector.Outcome();
    received.roundTrip = received.time - sent.writeStart;
    received.probe = true;
    Emit(received);
    return collector.Echoes() > 0 ? LineEcho::Echoes : LineEcho::Silent;
}

// Once a reply (or an echo) has begun, its other bytes are still on the
// wire: letting their time pass, less about a character, before reading
// again costs one wake-up where reading each byte as it came would cost one
// per byte; the read after it waits for the tail's last bytes together.
// 0 when a pause is not worth it.
std::chrono::microseconds SerialDispatcher::Channel::RestOnWire(
    const ReplyCollector& collector) const noexcept {
    if (collector.Accepted() || !collector.InProgress() || collector.Wanted() < 2) {
        return {};
    }
    const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(
        WireTime(collector.Wanted() - 1, format.BitsPerCharacter(), speed));
    return rest < kShortestPause ? std::chrono::microseconds{} : rest;
}

// The validator's judgement of a candidate that passed the collector's own
// checks (no validator: accepted).
std::int32_t SerialDispatcher::Channel::JudgeReply(void* context, const std::uint8_t* reply,
                                                   std::uint8_t count, std::int16_t& verdict) {
    const auto& exchange = *static_cast<Exchange*>(context);
    const Request& request = *exchange.request;
    if (!request.validator) {
        return 0;
    }
    Channel& channel = *exchange.channel;
    channel.attemptVerdict.store(-1);
    bool accepted = false;
    try {
        // The two values the validator ignores carry the expected length and
        // the attempt number, for validators of other hosts that want them.
        accepted =
            request.validator(request.channel, reply, count, count, exchange.attempt->number);
    } catch (...) {
        channel.Fail(Failure::CallbackRaised);
        throw;
    }
    verdict = channel.attemptVerdict.load();
    if (accepted) {
        return 0;
    }
    return verdict >= 0 ? RejectedCode(static_cast<std::uint8_t>(verdict))
                        : Code(Failure::RejectedWithoutVerdict);
}

void SerialDispatcher::Channel::TraceSkipped(void* context, SkipReason reason,
                                             const std::uint8_t* bytes, std::size_t count,
                                             std::int32_t code) {
    const auto& exchange = *static_cast<Exchange*>(context);
    TraceEvent skipped;
    skipped.direction = TraceDirection::Skipped;
    skipped.channel = exchange.request->channel;
    skipped.attempt = exchange.attempt->number;
    skipped.time = Clock::now();
    skipped.bytes = bytes;
    skipped.count = count;
    skipped.failure = code;
    skipped.skipped = reason;
    skipped.roundTrip = skipped.time - exchange.attempt->writeStart;
    exchange.channel->Emit(skipped);
}

// Counts the attempt's outcome in the statistics and traces the reply (or
// the wait that ended without one).
void SerialDispatcher::Channel::Account(const Request& request, const Attempt& attempt) {
    CountOutcome(attempt);
    TraceEvent received;
    received.direction = TraceDirection::Received;
    received.channel = request.channel;
    received.attempt = attempt.number;
    received.time = attempt.receivedAt;
    received.bytes = request.reply;
    received.count = attempt.collected;
    received.noiseDiscarded = attempt.noise;
    received.failure = attempt.code;
    received.verdict = attempt.verdict;
    received.roundTrip = attempt.RoundTrip();
    Emit(received);
}

void SerialDispatcher::Channel::CountOutcome(const Attempt& attempt) {
    const std::lock_guard guard(statisticsMutex);
    LineStatistics& s = statistics;
    const std::int32_t code = attempt.code;
    s.noiseBytes += attempt.noise;
    s.foreign += attempt.foreign;
    s.echoes += attempt.echoes;
    s.resyncs += attempt.setAside;
    s.wakeups += line.Wakeups() - attempt.wakeupsBefore;
    s.echo = echo;
    if (code == 0) {
        ++s.accepted;
        s.roundTripTotal += attempt.RoundTrip();
        s.roundTripMax = std::max(s.roundTripMax, attempt.RoundTrip());
        std::size_t bucket = 0;
        while (bucket < kRoundTripBounds.size() && attempt.RoundTrip() > kRoundTripBounds[bucket]) {
            ++bucket;
        }
        ++s.roundTripBuckets[bucket];
    } else if (code == Code(Failure::NoReply)) {
        ++s.timeouts;
    } else if (code == Code(Failure::ShortReply)) {
        ++s.shortReplies;
    } else if (code == Code(Failure::IoError)) {
        ++s.ioErrors;
    } else if (code == Code(Failure::Cancelled)) {
        ++s.cancelled;
    } else {
        CountRejected(s, code);
    }
}

SerialDispatcher::SerialDispatcher(const LineOptions& options)
    : interrupt_(std::make_unique<LineInterrupt>()),
      channels_(std::make_unique<Channel[]>(kChannelCount)) {
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        channels_[i].number = static_cast<std::uint8_t>(kFirstChannel + i);
        channels_[i].options = options;
        channels_[i].line.SetInterrupt(interrupt_.get());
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
        c->echo = LineEcho::Unknown;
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
    LineStatistics fresh;
    fresh.lowLatency = c->statistics.lowLatency;
    fresh.echo = c->statistics.echo;
    c->statistics = fresh;
}

void SerialDispatcher::Cancel() noexcept { interrupt_->Raise(); }

void SerialDispatcher::Resume() noexcept { interrupt_->Clear(); }

bool SerialDispatcher::IsCancelled() const noexcept { return interrupt_->Raised(); }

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
    if (c != nullptr && code == Code(Failure::LineInUse)) {
        return text + ": " + PathOf(channel) + " is in use by another program";
    }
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
    if (const std::int32_t code = c->OpenAndConfigure(); code != 0) {
        return c->Fail(code);
    }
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
    if (interrupt_->Raised()) {
        return c->Fail(Failure::Cancelled);
    }
    const Request request{channel,     frame,      frameLength, reply,
                          replyLength, c->options, c->validator};
    std::int32_t code = 0;
    for (unsigned number = 0; number <= request.options.retries; ++number) {
        Attempt attempt;
        attempt.number = static_cast<std::uint8_t>(number);
        c->RunAttempt(request, attempt);
        code = attempt.code;
        // A line that cannot be opened will not open on a retry either, and
        // a cancelled exchange is over.
        if (code == 0 || code == Code(Failure::LineNotOpen) || code == Code(Failure::LineInUse) ||
            code == Code(Failure::Cancelled)) {
            break;
        }
    }
    c->lastFailure.store(code);
    return code;
}

}  // namespace vm30::station
