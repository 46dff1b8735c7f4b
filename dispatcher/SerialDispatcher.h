// The station's port dispatcher for real serial lines: channels 1..20, each
// mapped by the host to a device path (/dev/ttyUSB0, /dev/ttyS1, a
// pseudo-terminal; \\.\COM3 on Windows). It implements the driver's
// PortDispatcher and adds what an integrator needs around it: timeouts and
// retries per channel, reply matching and echo handling, line statistics, a
// frame trace and cancellation.
//
// Threads: channels are independent. Exchanges on different channels may run
// at the same time from different threads; each channel has its own lock and
// no lock is shared between channels on the exchange path. Calls for one
// channel are serialised by its lock. The validator and the line-settings
// handler are called on the thread that called Transfer, with the channel's
// lock held; they may call back into this dispatcher for the same channel
// (GetLinkState, SetReplyStatus, Configure).
//
// Heap: nothing is allocated per exchange. Set-up (AssignLine, SetTraceHook)
// may allocate.
//
// Cancel and Resume may be called from any thread and from a signal
// handler.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Relative, as installed under <vm30/dispatcher/...>.
#include "../link/PortDispatcher.h"
#include "FailureCodes.h"
#include "LineTypes.h"

namespace vm30::station {

inline constexpr std::uint8_t kFirstChannel = 1;
inline constexpr std::uint8_t kLastChannel = 20;

class LineInterrupt;

// Timing and retries of one channel. The defaults suit 4800 bit/s, where a
// character takes about 2.1 ms and the longest reply (20 bytes) 42 ms.
struct LineOptions {
    // From the moment the request's last byte has left (write time plus the
    // frame's time on the wire) to the reply's start byte. A dispenser that
    // has not begun to answer by then is taken as silent; this is what one
    // silent dispenser costs a polling sweep.
    std::chrono::milliseconds responseTimeout{150};
    // Longest gap between two bytes of a reply (about 24 character times).
    // A dispenser sends its reply in one go; USB serial adapters hand bytes
    // over in chunks up to 16 ms apart, which this covers three times over.
    std::chrono::milliseconds byteTimeout{50};
    // Longest wait for room to write a request; only a stuck line hits it.
    std::chrono::milliseconds writeTimeout{500};
    // Further attempts after a failed one (no reply, short, rejected or
    // garbled reply, I/O error). 0: the host sees every failure and a silent
    // dispenser costs one response timeout.
    std::uint8_t retries = 0;
    // A reply must repeat the request's address byte in its header byte 1.
    // A well-formed reply from another address (a late answer to an earlier
    // request) is skipped, counted as foreign, and collection goes on. Off
    // for a line whose dispensers do not repeat the address.
    bool replyAddress = true;
    // The adapter's echo of each request: learned from what comes back
    // (Auto), or set by a person who knows the line. Where a copy of the
    // request with nothing after it could be either the echo or a reply
    // that repeats the request, Auto sends the same dispenser a state
    // request once to learn the line (see TraceEvent::probe).
    EchoMode echo = EchoMode::Auto;
};

// The upper bounds of the round-trip histogram's buckets; one more bucket
// takes everything slower. Fixed, so that counting allocates nothing.
inline constexpr std::array<std::chrono::milliseconds, 13> kRoundTripBounds = {
    std::chrono::milliseconds(5),   std::chrono::milliseconds(10),  std::chrono::milliseconds(20),
    std::chrono::milliseconds(30),  std::chrono::milliseconds(40),  std::chrono::milliseconds(50),
    std::chrono::milliseconds(75),  std::chrono::milliseconds(100), std::chrono::milliseconds(150),
    std::chrono::milliseconds(200), std::chrono::milliseconds(300), std::chrono::milliseconds(500),
    std::chrono::milliseconds(1000)};

// What happened to one channel's exchanges since the start or the last
// ResetStatistics. Outcomes are counted per attempt on an open line, so
// exchanges + retries == accepted + timeouts + shortReplies + rejected +
// ioErrors + cancelled. A complete reply on a channel without a validator
// counts as accepted. lowLatency and echo describe the line and survive a
// reset.
struct LineStatistics {
    std::uint64_t exchanges = 0;  // Transfer calls that reached an open line
    std::uint64_t accepted = 0;   // replies the validator accepted
    std::uint64_t timeouts = 0;   // no reply within the response timeout
    std::uint64_t shortReplies = 0;
    // Complete replies refused (the attempt's last candidate), of which:
    std::uint64_t rejected = 0;
    std::array<std::uint64_t, 256> rejectedByVerdict{};  // by the validator, by verdict code
    std::uint64_t rejectedWithoutVerdict = 0;            // by the validator, without a verdict
    std::uint64_t wrongLength = 0;                       // of another length than asked for
    std::uint64_t foreignOnly = 0;                       // only replies from other addresses
    std::uint64_t ioErrors = 0;
    std::uint64_t cancelled = 0;   // attempts ended by Cancel
    std::uint64_t retries = 0;     // attempts after the first
    std::uint64_t noiseBytes = 0;  // bytes dropped before a start byte
    std::uint64_t reopens = 0;     // lines reopened after they went away
    // Frames set aside while collection went on (each frame once, whatever
    // the attempt's outcome): well-formed replies from another address,
    // echoes of the request, and all candidates set aside (foreign, another
    // length, refused by the validator).
    std::uint64_t foreign = 0;
    std::uint64_t echoes = 0;
    std::uint64_t resyncs = 0;
    // Late bytes read and dropped before a request that followed a failed
    // attempt.
    std::uint64_t staleBytes = 0;
    // Returns from a wait of the exchanging thread (send, drain, collect).
    std::uint64_t wakeups = 0;
    // The device took the low-latency request at the last open (a USB
    // adapter then skips its latency timer); false where it has none, such
    // as a pseudo-terminal.
    bool lowLatency = false;
    LineEcho echo = LineEcho::Unknown;  // what the channel has learned
    // Round trip of accepted replies: from the write of the request to the
    // last byte of the reply.
    std::chrono::steady_clock::duration roundTripTotal{};
    std::chrono::steady_clock::duration roundTripMax{};
    // Accepted replies by round trip: [i] counts those above bound i - 1 and
    // up to bound i, the last those above every bound.
    std::array<std::uint64_t, kRoundTripBounds.size() + 1> roundTripBuckets{};

    [[nodiscard]] std::chrono::steady_clock::duration RoundTripMean() const noexcept {
        return accepted == 0 ? std::chrono::steady_clock::duration{}
                             : roundTripTotal / static_cast<std::int64_t>(accepted);
    }
};

enum class TraceDirection : std::uint8_t {
    Sent,      // a request frame
    Received,  // the reply of an attempt, or what came instead of it
    Skipped,   // a frame set aside while collection went on (see skipped)
    LineSetUp  // the line was opened and configured (see lowLatency)
};

// One frame sent or one reply received (or given up on), a frame set aside,
// or a line set up, as the trace hook sees it. The bytes belong to the
// dispatcher and are valid only during the call.
struct TraceEvent {
    TraceDirection direction = TraceDirection::Sent;
    std::uint8_t channel = 0;
    std::uint8_t attempt = 0;  // 0 for the first attempt, 1.. for retries
    // Sent: when the write returned. Received: when the reply was complete
    // or the wait for it ended.
    std::chrono::steady_clock::time_point time{};
    const std::uint8_t* bytes = nullptr;  // Received: from the start byte on
    std::size_t count = 0;
    std::size_t noiseDiscarded = 0;  // Received: bytes dropped before the start byte
    std::int32_t failure = 0;        // this attempt's failure code, 0 on success
    std::int16_t verdict = -1;       // Received: the validator's verdict, -1 if none
    std::chrono::steady_clock::duration roundTrip{};  // Received: since the write
    SkipReason skipped = SkipReason::Rejected;        // Skipped: why
    bool lowLatency = false;                          // LineSetUp: the device took it
    // Sent, Received: the dispatcher's own state request that learns whether
    // the line echoes, not the host's (see EchoMode).
    bool probe = false;
};

using TraceHook = std::function<void(const TraceEvent&)>;

class SerialDispatcher final : public PortDispatcher {
public:
    explicit SerialDispatcher(const LineOptions& options = {});
    ~SerialDispatcher() override;

    // --- Set-up by the host ------------------------------------------------
    // Maps a channel to a device path. A line open on another path is closed
    // and forgets its settings: Configure (the driver's OpenChannel) opens the
    // new one. 0 or a failure code (BadChannel).
    std::int32_t AssignLine(std::uint8_t channel, std::string_view path);
    [[nodiscard]] std::string PathOf(std::uint8_t channel) const;
    // Closes the channel's line; it keeps its path and settings, so the next
    // exchange reopens it.
    void CloseLine(std::uint8_t channel);

    std::int32_t SetOptions(std::uint8_t channel, const LineOptions& options);
    void SetOptions(const LineOptions& options);  // every channel
    [[nodiscard]] LineOptions Options(std::uint8_t channel) const;

    // Called for every frame sent and every reply received, on the thread of
    // the exchange, with the channel's lock held; keep it short. An empty
    // hook switches tracing off.
    void SetTraceHook(const TraceHook& hook);

    // Ends every exchange that is waiting now, on every channel, within
    // milliseconds, and refuses every later one, with Failure::Cancelled and
    // without retries, until Resume. Async-signal-safe and thread-safe: made
    // for a SIGINT handler, or a host's thread that shuts a service down.
    void Cancel() noexcept;
    // Exchanges run again (for instance to stop a dispenser after an
    // interrupt). Safe from a signal handler and another thread as well.
    void Resume() noexcept;
    [[nodiscard]] bool IsCancelled() const noexcept;

    // A copy of the channel's statistics (all zero for a bad channel).
    [[nodiscard]] LineStatistics Statistics(std::uint8_t channel) const;
    void ResetStatistics(std::uint8_t channel);

    // The last verdict reported through SetReplyStatus, -1 if none yet.
    [[nodiscard]] std::int16_t LastVerdict(std::uint8_t channel) const;
    // The platform error number behind the last LineNotOpen or IoError.
    [[nodiscard]] int LastSystemError(std::uint8_t channel) const;
    // One line for a user: channel, device, what failed and why, e.g.
    // "channel 2 (/dev/ttyUSB0): line not open: No such file or directory".
    [[nodiscard]] std::string DescribeFailure(std::uint8_t channel, std::int32_t code) const;

    // --- PortDispatcher ---------------------------------------------------
    // Discards stale input, writes the frame and collects the reply into
    // reply (noise before 0xAA and the adapter's echo dropped, replies from
    // other addresses skipped), stopping as soon as the reply is complete.
    // A complete reply goes to the channel's validator; 0 only when it
    // accepts (or when no validator is registered). A
    // replyLength of 0 sends without waiting for a reply. Failures are
    // returned as codes (FailureCodes.h); only an error raised by the
    // validator or the settings handler leaves this function.
    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override;
    // The code of the channel's last Transfer or Configure (0 on success).
    std::int32_t GetLastFailure(std::uint8_t channel) override;
    void SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) override;
    // 1 while the line is open and configured, else 0. A timeout leaves it 1.
    std::uint8_t GetLinkState(std::uint8_t channel) override;
    // Opens the channel's line if needed and sets it raw in the mode's
    // format (LineModes.h) at the speed. 0 or a failure code.
    std::int32_t Configure(std::uint8_t channel, std::int32_t mode, std::int32_t speed) override;
    void SetValidator(std::uint8_t channel, ReplyValidator validator) override;
    // The handler is called after a line that went away has been reopened,
    // so that the driver re-applies its line settings.
    void SetSettingsHandler(std::uint8_t channel, LineSettingsHandler handler) override;

private:
    struct Channel;
    [[nodiscard]] Channel* Find(std::uint8_t channel) const noexcept;

    std::unique_ptr<LineInterrupt> interrupt_;
    std::unique_ptr<Channel[]> channels_;
};

}  // namespace vm30::station
