// The serial dispatcher over real pseudo-terminals: the dispatcher opens the
// terminal side by path like any serial device, and a small responder thread
// on the far side answers each request frame as the test scripts it.
//
// CTest labels: threads
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/FailureCodes.h"
#include "dispatcher/SerialDispatcher.h"
#include "dispatcher/SerialLine.h"
#include "driver/VM30.h"
#include "support/AllocationCounter.h"

namespace vm30::station {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sums the bytes after the start byte modulo 256 and appends the two's complement, so that those
// bytes plus the checksum add up to zero. For AA 07 0F 00 the sum is 0x16 and the appended byte
// 0xEA. The loop starts at index 1 because the start byte is left out of the sum.
Bytes WithChecksum(Bytes frame) {
    std::uint8_t sum = 0;
    for (std::size_t i = 1; i < frame.size(); ++i) {
        sum = static_cast<std::uint8_t>(sum + frame[i]);
    }
    // A sum of 0 gives 0x100, which the cast cuts to 0x00, so this case needs no branch of its
    // own.
    frame.push_back(static_cast<std::uint8_t>(0x100U - sum));
    return frame;
}

// AA body... checksum, as the driver sends it.
Bytes RequestFrame(const Bytes& body) {
    // The body carries its own length as its third byte; nothing here computes it. FarEnd::Run
    // relies on that byte to find the end of the frame.
    Bytes frame{0xAA};
    frame.insert(frame.end(), body.begin(), body.end());
    return WithChecksum(frame);
}

// AA h1 h2 L data... checksum, as a dispenser answers.
Bytes ReplyFrame(const Bytes& data, std::uint8_t header = 0x07) {
    // The data length goes into one byte, so data may hold at most 255 bytes. The whole frame is 5
    // bytes longer than its data: four before it and the checksum behind it.
    Bytes frame{0xAA, header, 0x0F, static_cast<std::uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    return WithChecksum(frame);
}

const Bytes kBody = {0x07, 0x0F, 0x00};  // a state request
// The bytes are AA 07 0F 03 01 02 03 E1. It is built at start-up by a function call, so it has to
// stand above the case tables that copy it; within one source file such objects are initialised in
// the order they are written.
const Bytes kReply = ReplyFrame({0x01, 0x02, 0x03});
// Counts the whole frame from the start byte: 4 header bytes, 3 data bytes and 1 checksum byte.
const std::uint8_t kReplyLength = 8;

// The dispenser side of a pseudo-terminal pair.
class FarEnd {
public:
    // With splitAt left at 0 the bytes go out in one piece and gap has no effect. Otherwise
    // splitAt must not exceed the number of bytes, because Play takes it as the count of its first
    // write.
    struct Response {
        Bytes bytes;              // empty: stay silent
        milliseconds delay{0};    // before the first byte
        std::size_t splitAt = 0;  // bytes from here on follow after gap
        milliseconds gap{0};
    };
    using Script = std::function<Response(const Bytes& request, std::size_t index)>;

    // Makes the pair but starts no thread. Until Serve is called the terminal can be opened by its
    // path, yet nothing reads or answers requests.
    FarEnd() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        // The terminal side cannot be opened until it has been granted and unlocked, so both steps
        // come before its name is handed out.
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("cannot create a pseudo-terminal");
        }
        std::array<char, 128> name{};
        if (::ptsname_r(master_, name.data(), name.size()) != 0) {
            throw std::runtime_error("cannot name the pseudo-terminal");
        }
        path_ = name.data();
        // Keeps the terminal side alive while the dispatcher has it closed,
        // so that the master never sees a hang-up it did not ask for.
        hold_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }

    // Hangup joins the responder thread, so destruction waits for a script or delay still running.
    // Whatever a script captures by reference must therefore outlive this object.
    ~FarEnd() { Hangup(); }
    // The responder thread holds a pointer to this object, so a copy or move would leave it
    // working on the wrong one. Tests that need several far ends keep them behind unique_ptr.
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;
    FarEnd(FarEnd&&) = delete;
    FarEnd& operator=(FarEnd&&) = delete;

    [[nodiscard]] const std::string& Path() const { return path_; }

    // Call it at most once per object: assigning to a std::thread that is still joinable ends the
    // program. The script is stored before the thread starts, which is why Run can read it without
    // a lock.
    void Serve(Script script) {
        script_ = std::move(script);
        thread_ = std::thread([this] { Run(); });
    }
    void ServeAlways(const FarEnd::Response& answer) {
        Serve([answer](const Bytes&, std::size_t) { return answer; });
    }

    // Writes bytes nobody asked for.
    void Send(const Bytes& bytes) const { WriteAll(bytes.data(), bytes.size()); }

    // Returns a copy taken under the lock, so a test may look at it while the responder is still
    // adding requests.
    [[nodiscard]] std::vector<Bytes> Requests() const {
        const std::lock_guard guard(mutex_);
        return requests_;
    }

    // The line goes away: both sides of the pair are closed.
    void Hangup() {
        // The thread has to be stopped and joined before the descriptors are closed, since Run
        // polls and reads master_ without a lock. The checks on the thread and on both descriptors
        // make a second call harmless, as when a test hangs up and the destructor follows.
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (hold_ >= 0) {
            ::close(hold_);
            hold_ = -1;
        }
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

private:
    // One write may take just part of the data, so the loop goes on from where the last one ended.
    // An error drops the rest quietly; the test then sees it as a missing or short reply.
    void WriteAll(const std::uint8_t* data, std::size_t count) const {
        while (count > 0) {
            const ::ssize_t n = ::write(master_, data, count);
            if (n <= 0) {
                return;
            }
            data += n;
            count -= static_cast<std::size_t>(n);
        }
    }

    // Collects input until a whole request frame is there, records it, then plays the scripted
    // answer on this same thread. While an answer is being delayed no further request is read; it
    // waits in the terminal's buffer.
    void Run() {
        Bytes pending;
        std::size_t index = 0;
        while (!stop_) {
            pollfd entry{master_, POLLIN, 0};
            // The 5 ms limit bounds how long Hangup waits for an idle thread to notice stop_.
            if (::poll(&entry, 1, 5) <= 0 || (entry.revents & POLLIN) == 0) {
                continue;
            }
            std::array<std::uint8_t, 256> chunk{};
            const ::ssize_t n = ::read(master_, chunk.data(), chunk.size());
            if (n <= 0) {
                continue;
            }
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
            // One read can bring part of a frame or several frames, so pending keeps the rest
            // between reads and this loop takes out complete frames until too little is left.
            for (;;) {
                // Drops whatever stands before a start byte. If there is none, start is the end
                // and the whole buffer is emptied.
                const auto start = std::find(pending.begin(), pending.end(), 0xAA);
                pending.erase(pending.begin(), start);
                // The size check against 4 must come first, as pending[3] is the length byte. A
                // frame is that length plus 5 bytes: a state request has length 0 and is complete
                // at 5 bytes.
                if (pending.size() < 4 || pending.size() < pending[3] + 5U) {
                    break;
                }
                const Bytes request(pending.begin(), pending.begin() + pending[3] + 5);
                pending.erase(pending.begin(), pending.begin() + pending[3] + 5);
                {
                    // The request is recorded before the script runs, so a test can see that it
                    // has arrived even while the script is still blocking. The lock is released
                    // first; otherwise Requests would block for as long as the answer takes.
                    const std::lock_guard guard(mutex_);
                    requests_.push_back(request);
                }
                // The index counts requests from 0 over the life of the thread, so retries and
                // later exchanges continue the same count.
                Play(script_(request, index++));
            }
        }
    }

    // The split models a reply that stalls on the wire. With the 8 bytes of kReply, splitAt 3 and
    // a gap of 250 ms, 3 bytes go out after the delay and the other 5 a quarter of a second later.
    // An empty answer writes nothing.
    void Play(const FarEnd::Response& answer) const {
        std::this_thread::sleep_for(answer.delay);
        const std::size_t split = answer.splitAt == 0 ? answer.bytes.size() : answer.splitAt;
        WriteAll(answer.bytes.data(), split);
        if (split < answer.bytes.size()) {
            std::this_thread::sleep_for(answer.gap);
            WriteAll(answer.bytes.data() + split, answer.bytes.size() - split);
        }
    }

    int master_ = -1;
    // A second descriptor on the terminal side, -1 when closed. Hangup has to close it together
    // with master_ for the pair to go away.
    int hold_ = -1;
    std::string path_;
    Script script_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Guards requests_, which the responder writes and the test thread reads. The other members
    // need no lock: they are set before the thread starts or changed after it is joined, and stop_
    // is atomic.
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
};

// Short timeouts keep the failing cases quick; the stop-at-length cases use
// long ones so that waiting for silence would show.
constexpr LineOptions kQuick{milliseconds{120}, milliseconds{80}, milliseconds{500}, 0};

// A dispatcher with one line on channel 1, configured as the driver does it,
// and a driver object whose exchanges go through it.
class SerialDispatcherLine1 : public ::testing::Test {
protected:
    // The device must be assigned before the driver opens the channel. A failed assertion here
    // keeps the test body from running, so the tests may take for granted that the line is up.
    void SetUp() override {
        dispatcher.SetOptions(kQuick);
        ASSERT_EQ(dispatcher.AssignLine(1, far.Path()), 0);
        ASSERT_EQ(driver.OpenChannel(1), 0);
        ASSERT_EQ(dispatcher.GetLinkState(1), 1);
    }

    // One exchange through the driver; body receives the reply in place.
    std::int32_t Exchange(std::array<std::uint8_t, 32>& body,
                          std::uint8_t replyLength = kReplyLength, const Bytes& request = kBody) {
        // Just the request's own bytes are overwritten; the rest of the buffer keeps what the
        // caller put there, which the outcome test uses to detect stray writes. The body has no
        // start byte or checksum: what reaches the far end is RequestFrame(request), so the
        // driver's path adds both. A request must fit the 32 bytes.
        std::copy(request.begin(), request.end(), body.begin());
        return driver.Exchange(1, body.data(), static_cast<std::uint8_t>(request.size()),
                               replyLength);
    }

    // The order of these members matters: they are destroyed in reverse, so the driver goes before
    // the dispatcher it points to, and the dispatcher before the far end whose terminal it has
    // open.
    FarEnd far;
    SerialDispatcher dispatcher;
    TVM30 driver{0, 0, &dispatcher};
};

// --- Outcomes of one exchange ------------------------------------------------

struct OutcomeCase {
    // The rows of the table fill these fields by position, so a field added or moved here changes
    // the meaning of each row.
    std::string name;
    FarEnd::Response answer;
    std::uint8_t replyLength;
    // Expected both as the result of the exchange and from GetLastFailure.
    std::int32_t code;
    std::uint8_t collected;  // reply bytes the buffer must hold
    std::int16_t verdict;    // reported by the driver's validator, -1 for none
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of the type. Without
// it a failing case would be shown as a dump of raw bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// The expected length counts the frame from its start byte, without the noise before it: the row
// with ten control bytes as data expects 4 + 10 + 1 = 15. Names become part of the test names, so
// they must be unique and use just letters, digits and underscores.
const std::vector<OutcomeCase> kOutcomes = {
    {"accepted", {kReply}, kReplyLength, 0, kReplyLength, 0x00},
    {"noise_before_start_byte",
     {[] {
         // None of the noise bytes is 0xAA. One that was would move the place where the reply is
         // taken to start, here and in the test's own search.
         Bytes b{0x00, 0x55, 0xFF, 0x13};
         b.insert(b.end(), kReply.begin(), kReply.end());
         return b;
     }()},
     kReplyLength,
     0,
     kReplyLength,
     0x00},
    // Bytes a terminal in cooked mode would translate, swallow or act on.
    {"control_bytes_arrive_unchanged",
     {ReplyFrame({0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0x04, 0x1A, 0x00, 0xFF})},
     15,
     0,
     15,
     0x00},
    {"silent", {}, kReplyLength, Code(Failure::NoReply), 0, -1},
    {"noise_but_no_start_byte", {{0x01, 0x02, 0x55}}, kReplyLength, Code(Failure::NoReply), 0, -1},
    {"cut_short",
     {Bytes(kReply.begin(), kReply.begin() + 4)},
     kReplyLength,
     Code(Failure::ShortReply),
     4,
     -1},
    {"second_half_slower_than_byte_timeout",
     {kReply, milliseconds{0}, 3, milliseconds{250}},
     kReplyLength,
     Code(Failure::ShortReply),
     3,
     -1},
    {"second_half_within_byte_timeout",
     {kReply, milliseconds{0}, 3, milliseconds{30}},
     kReplyLength,
     0,
     kReplyLength,
     0x00},
    {"late_but_within_response_timeout",
     {kReply, milliseconds{60}},
     kReplyLength,
     0,
     kReplyLength,
     0x00},
    {"bad_checksum",
     {[] {
         Bytes b = kReply;
         // Turns the checksum E1 into E2. Start byte, header and length stay right, so the reply
         // is collected in full and fails at the validator.
         b.back() = static_cast<std::uint8_t>(b.back() + 1);
         return b;
     }()},
     kReplyLength,
     RejectedCode(0xDE),
     kReplyLength,
     0xDE},
    // A late no-data reply with the start of the real one behind it fills
    // the expected count, and its own checksum holds: the driver would read
    // the real reply's first bytes as this reply's data.
    {"another_length_than_asked_for",
     {[] {
         // Gives AA 07 0F 00 EA, then AA 07 0F: 5 + 3 = 8 bytes, just the count asked for. Its
         // length byte says 0 where a reply of 8 bytes needs 3, and that mismatch is what the
         // exchange must report.
         Bytes b = ReplyFrame({});
         b.insert(b.end(), kReply.begin(), kReply.begin() + 3);
         return b;
     }()},
     kReplyLength,
     Code(Failure::WrongLength),
     kReplyLength,
     -1},
    // Three bytes are too few for the driver to judge.
    {"too_few_bytes_to_judge", {kReply}, 3, RejectedCode(0xF6), 3, 0xF6},
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class SerialDispatcherOutcomes : public SerialDispatcherLine1,
                                 public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(SerialDispatcherOutcomes, ResultVerdictAndReplyBytes) {
    const OutcomeCase& c = GetParam();
    far.ServeAlways(c.answer);

    std::array<std::uint8_t, 32> body{};
    // A marker value, so that bytes the exchange left alone can be told from bytes it wrote, even
    // written zeros.
    body.fill(0xEE);
    EXPECT_EQ(Exchange(body, c.replyLength), c.code);
    EXPECT_EQ(dispatcher.GetLastFailure(1), c.code);
    EXPECT_EQ(dispatcher.LastVerdict(1), c.verdict);
    // A timeout or a bad reply is not a dead line: the validator must still
    // be allowed to judge the next reply.
    EXPECT_EQ(dispatcher.GetLinkState(1), 1);
    // The driver keeps its own view of the link, which has to agree with the dispatcher's.
    EXPECT_EQ(driver.GetLinkStateOf(1), 1);

    // Works out from the bytes sent what the buffer should hold: from the first start byte on, at
    // most the collected count. With four noise bytes in front, the range starts at index 4 and
    // runs for 8. Without a start byte, or with nothing sent, it is empty.
    const Bytes expectedReply = [&] {
        Bytes sent = c.answer.bytes;
        const auto start = std::find(sent.begin(), sent.end(), 0xAA);
        return Bytes(start, start + std::min<std::ptrdiff_t>(c.collected, sent.end() - start));
    }();
    EXPECT_EQ(Bytes(body.begin(), body.begin() + c.collected), expectedReply);
    // The request's 3 bytes were written into the same buffer, so even a silent case has its first
    // 3 bytes changed. With 4 bytes collected the check starts at 4, with none at 3.
    const std::size_t untouchedFrom = std::max<std::size_t>(c.collected, kBody.size());
    EXPECT_TRUE(std::all_of(body.begin() + static_cast<std::ptrdiff_t>(untouchedFrom), body.end(),
                            [](std::uint8_t b) { return b == 0xEE; }))
        << "nothing written past the collected reply";

    // Must be an ASSERT, because the next line reads element 0.
    ASSERT_EQ(far.Requests().size(), 1U) << "no retries by default";
    EXPECT_EQ(far.Requests()[0], RequestFrame(kBody));
}

INSTANTIATE_TEST_SUITE_P(Replies, SerialDispatcherOutcomes, ::testing::ValuesIn(kOutcomes),
                         [](const auto& param) { return param.param.name; });

// --- Timing: stop at the expected length, bound every wait ------------------

// The reply is complete as soon as its last expected byte is in; a dispatcher
// that waited for the line to fall silent would take a whole byte timeout.
// The bytes that follow later are stale by the next exchange and purged.
TEST_F(SerialDispatcherLine1, ReturnsAsSoonAsTheExpectedBytesHaveArrived) {
    // Both timeouts are far above the 200 ms limit checked below, so a wait for silence would take
    // at least a second and could not pass by luck.
    dispatcher.SetOptions(1, LineOptions{1000ms, 1000ms, 500ms, 0});
    Bytes withTail = kReply;
    withTail.insert(withTail.end(), kReply.begin(), kReply.end());
    // The first answer sends the 8 bytes of the reply at once and the same 8 again 300 ms later.
    // The second answer has other data, so a stale copy of the first cannot be mistaken for it.
    far.Serve([withTail](const Bytes&, std::size_t index) {
        return index == 0 ? FarEnd::Response{withTail, 0ms, kReply.size(), 300ms}
                          : FarEnd::Response{ReplyFrame({0x04, 0x05, 0x06})};
    });

    std::array<std::uint8_t, 32> body{};
    const auto start = Clock::now();
    ASSERT_EQ(Exchange(body), 0);
    const auto elapsed = Clock::now() - start;
    EXPECT_LT(elapsed, 200ms) << "waited for silence instead of stopping at the expected length";
    EXPECT_EQ(Bytes(body.begin(), body.begin() + kReplyLength), kReply);

    // Longer than the 300 ms gap, so the tail is waiting in the input, and the responder is
    // reading again, when the next request goes out.
    std::this_thread::sleep_for(500ms);  // the tail has arrived by now
    ASSERT_EQ(Exchange(body), 0);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + kReplyLength), ReplyFrame({0x04, 0x05, 0x06}))
        << "stale bytes from before the request were taken as its reply";
}

// Input that arrived before the request belongs to no reply, even when it
// looks like one.
TEST_F(SerialDispatcherLine1, StaleInputBeforeTheRequestIsDiscarded) {
    // Its data differs from kReply, which is sent as the stale input, so the comparison at the end
    // tells which of the two was taken.
    const Bytes fresh = ReplyFrame({0x0A, 0x0B, 0x0C});
    far.ServeAlways({fresh, 20ms});
    far.Send(kReply);
    // Gives the stale reply time to reach the terminal's input before the request is sent; the
    // fresh one is not written until the request has been read.
    std::this_thread::sleep_for(50ms);

    std::array<std::uint8_t, 32> body{};
    ASSERT_EQ(Exchange(body), 0);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + kReplyLength), fresh);
}

struct TimingCase {
    std::string name;
    FarEnd::Response answer;
    LineOptions options;
    std::int32_t code;
    // The elapsed time must be at least this and strictly less than the next field. The upper
    // limit also has to exclude the wrong behaviour. In the noise row a byte timeout of 400 ms
    // restarted by the bytes at 100 ms would end at 500 ms, above the limit of 450. In the short
    // row waiting out the response timeout would take 1000 ms against a limit of 400.
    milliseconds atLeast;
    milliseconds below;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

// The request (5 bytes) takes about 10 ms on a 4800 bit/s wire before the
// response timeout starts; the margins leave room for a loaded machine.
const std::vector<TimingCase> kTimings = {
    {"silent_ends_after_response_timeout",
     {},
     {150ms, 60ms, 500ms, 0},
     Code(Failure::NoReply),
     150ms,
     450ms},
    {"noise_does_not_extend_response_timeout",
     {{0x01, 0x02, 0x03, 0x04}, 0ms, 1, 100ms},
     {150ms, 400ms, 500ms, 0},
     Code(Failure::NoReply),
     150ms,
     450ms},
    {"short_reply_ends_after_byte_timeout",
     {Bytes(kReply.begin(), kReply.begin() + 5)},
     {1000ms, 100ms, 500ms, 0},
     Code(Failure::ShortReply),
     100ms,
     400ms},
    {"each_retry_waits_its_own_timeout",
     {},
     {100ms, 60ms, 500ms, 2},
     Code(Failure::NoReply),
     300ms,
     750ms},
};

class SerialDispatcherTimings : public SerialDispatcherLine1,
                                public ::testing::WithParamInterface<TimingCase> {};

TEST_P(SerialDispatcherTimings, EveryWaitIsBounded) {
    const TimingCase& c = GetParam();
    dispatcher.SetOptions(1, c.options);
    far.ServeAlways(c.answer);

    std::array<std::uint8_t, 32> body{};
    // The clock covers the whole exchange with all its attempts. Two retries make three attempts
    // of 100 ms, hence the lower limit of 300 ms in that row.
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(body), c.code);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, c.atLeast);
    EXPECT_LT(elapsed, c.below);
}

INSTANTIATE_TEST_SUITE_P(Waits, SerialDispatcherTimings, ::testing::ValuesIn(kTimings),
                         [](const auto& param) { return param.param.name; });

// --- Retries -------------------------------------------------------------------

struct RetryCase {
    std::string name;
    // Attempts after the first one, so a request is sent at most retries + 1 times.
    std::uint8_t retries;
    std::size_t silentAnswers;  // the first this many requests get no answer
    std::int32_t code;
    std::size_t requests;  // frames that reached the far end
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

// With 2 retries and 5 silent answers the exchange gives up after 3 requests, so the script never
// gets to an answer. With 1 retry and 1 silent answer the request with index 1 is answered, and 2
// requests are seen.
const std::vector<RetryCase> kRetries = {
    {"none_by_default_failure_is_final", 0, 1, Code(Failure::NoReply), 1},
    {"second_attempt_succeeds", 1, 1, 0, 2},
    {"all_attempts_silent", 2, 5, Code(Failure::NoReply), 3},
    {"success_stops_retrying", 3, 0, 0, 1},
};

class SerialDispatcherRetries : public SerialDispatcherLine1,
                                public ::testing::WithParamInterface<RetryCase> {};

TEST_P(SerialDispatcherRetries, RepeatsTheRequestAndCountsEachAttempt) {
    const RetryCase& c = GetParam();
    // Keeps the short timeouts and changes the retry count alone, so a row's result depends on
    // nothing else.
    LineOptions options = kQuick;
    options.retries = c.retries;
    dispatcher.SetOptions(1, options);
    // The count is copied into the script, which runs on the responder thread.
    far.Serve([silent = c.silentAnswers](const Bytes&, std::size_t index) {
        return index < silent ? FarEnd::Response{} : FarEnd::Response{kReply};
    });

    std::array<std::uint8_t, 32> body{};
    EXPECT_EQ(Exchange(body), c.code);
    const std::vector<Bytes> requests = far.Requests();
    ASSERT_EQ(requests.size(), c.requests);
    for (const Bytes& request : requests) {
        EXPECT_EQ(request, RequestFrame(kBody));
    }
    const LineStatistics s = dispatcher.Statistics(1);
    // An exchange counts once, however many attempts it took.
    EXPECT_EQ(s.exchanges, 1U);
    EXPECT_EQ(s.retries, c.requests - 1);
    // Each unanswered attempt is one timeout. The smaller number is right in both directions: 5
    // silent answers but 3 requests give 3 timeouts, 1 silent answer and 2 requests give 1.
    EXPECT_EQ(s.timeouts, std::min(c.silentAnswers, c.requests));
    EXPECT_EQ(s.accepted, c.code == 0 ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(Attempts, SerialDispatcherRetries, ::testing::ValuesIn(kRetries),
                         [](const auto& param) { return param.param.name; });

// --- Statistics and trace ------------------------------------------------------

TEST_F(SerialDispatcherLine1, StatisticsAndTraceRecordEveryAttempt) {
    std::vector<TraceEvent> events;
    std::vector<Bytes> eventBytes;
    dispatcher.SetTraceHook([&](const TraceEvent& e) {
        events.push_back(e);
        // The bytes are copied while the hook runs, and the checks below read these copies instead
        // of following the pointer kept in the stored event.
        eventBytes.emplace_back(e.bytes, e.bytes + e.count);
    });
    Bytes noisy{0x00, 0x11, 0x22};
    noisy.insert(noisy.end(), kReply.begin(), kReply.end());
    Bytes corrupt = kReply;
    // Changes the second data byte from 02 to 42 and leaves the checksum as it was, so the frame
    // has the right length and a wrong sum.
    corrupt[5] = static_cast<std::uint8_t>(corrupt[5] ^ 0x40U);
    const std::vector<FarEnd::Response> answers = {
        {kReply},                                     // accepted
        {kReply, 40ms},                               // accepted, slower
        {noisy},                                      // accepted after 3 noise bytes
        {},                                           // no reply
        {Bytes(kReply.begin(), kReply.begin() + 6)},  // short
        {corrupt},                                    // rejected 0xDE
        {corrupt},                                    // rejected 0xDE
    };
    // The answers are used up one per request. With at(), an unexpected eighth request would throw
    // on the responder thread and end the program instead of reading past the list.
    far.Serve([answers](const Bytes&, std::size_t index) { return answers.at(index); });

    std::array<std::uint8_t, 32> body{};
    std::vector<std::int32_t> codes;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        codes.push_back(Exchange(body));
    }
    const std::int32_t kDE = RejectedCode(0xDE);
    EXPECT_EQ(codes, (std::vector<std::int32_t>{0, 0, 0, Code(Failure::NoReply),
                                                Code(Failure::ShortReply), kDE, kDE}));

    const LineStatistics s = dispatcher.Statistics(1);
    EXPECT_EQ(s.exchanges, 7U);
    EXPECT_EQ(s.accepted, 3U);
    EXPECT_EQ(s.timeouts, 1U);
    EXPECT_EQ(s.shortReplies, 1U);
    EXPECT_EQ(s.rejected, 2U);
    EXPECT_EQ(s.rejectedByVerdict[0xDE], 2U);
    // Together with the check above, this shows that no other verdict was counted by mistake.
    EXPECT_EQ(std::count_if(s.rejectedByVerdict.begin(), s.rejectedByVerdict.end(),
                            [](std::uint64_t n) { return n != 0; }),
              1);
    EXPECT_EQ(s.retries, 0U);
    EXPECT_EQ(s.noiseBytes, 3U);
    EXPECT_GE(s.roundTripMax, 40ms) << "the slow reply sets the maximum";
    EXPECT_GT(s.RoundTripMean(), Clock::duration{});
    // Strictly less, because the prompt replies pull the mean below the one delayed by 40 ms.
    EXPECT_LT(s.RoundTripMean(), s.roundTripMax);

    // Exchange k owns events 2k and 2k + 1, which the loop and the fixed indices below rely on. A
    // failed exchange still has its received event, even when no byte came.
    ASSERT_EQ(events.size(), 14U) << "one sent and one received event per exchange";
    for (std::size_t i = 0; i < events.size(); i += 2) {
        const TraceEvent& sent = events[i];
        const TraceEvent& received = events[i + 1];
        SCOPED_TRACE("exchange " + std::to_string(i / 2));
        EXPECT_EQ(sent.direction, TraceDirection::Sent);
        EXPECT_EQ(received.direction, TraceDirection::Received);
        EXPECT_EQ(sent.channel, 1);
        EXPECT_EQ(received.channel, 1);
        EXPECT_EQ(eventBytes[i], RequestFrame(kBody));
        EXPECT_EQ(received.failure, codes[i / 2]);
        EXPECT_GE(received.time, sent.time);
        EXPECT_GT(received.roundTrip, Clock::duration{});
        if (i > 0) {
            // Exchanges on the line follow one another: a request is not sent before the previous
            // exchange's received event.
            EXPECT_GE(sent.time, events[i - 1].time);
        }
    }
    // The odd indices follow the list of answers: 1 is the plain reply, 3 the slow one, 5 the
    // noisy one, 7 the silence, 9 the short reply and 11 the first corrupt one.
    EXPECT_EQ(eventBytes[1], kReply);
    EXPECT_EQ(events[1].verdict, 0x00);
    EXPECT_GE(events[3].roundTrip, 40ms);
    EXPECT_EQ(events[5].noiseDiscarded, 3U);
    EXPECT_EQ(eventBytes[5], kReply);
    EXPECT_EQ(eventBytes[7], Bytes{});
    EXPECT_EQ(events[7].verdict, -1);
    EXPECT_EQ(eventBytes[9], Bytes(kReply.begin(), kReply.begin() + 6));
    EXPECT_EQ(events[9].verdict, -1) << "a short reply is not judged";
    EXPECT_EQ(eventBytes[11], corrupt);
    EXPECT_EQ(events[11].verdict, 0xDE);

    dispatcher.ResetStatistics(1);
    EXPECT_EQ(dispatcher.Statistics(1).exchanges, 0U);
    EXPECT_EQ(dispatcher.Statistics(1).rejectedByVerdict[0xDE], 0U);
}

// Exchanges of every outcome, with a trace hook set, allocate nothing once
// the line is set up.
TEST_F(SerialDispatcherLine1, ExchangesUseNoHeap) {
    if (!test::kAllocationsCounted) {
        GTEST_SKIP() << "allocations are not counted under this sanitizer";
    }
    std::size_t traced = 0;
    // The hook merely counts. Storing events, as the test above does, would allocate on the thread
    // being measured.
    dispatcher.SetTraceHook([&traced](const TraceEvent&) { ++traced; });
    Bytes noisy{0x01, 0x02};
    noisy.insert(noisy.end(), kReply.begin(), kReply.end());
    Bytes corrupt = kReply;
    corrupt.back() = static_cast<std::uint8_t>(corrupt.back() + 1);
    const std::vector<FarEnd::Response> answers = {
        {kReply}, {noisy}, {corrupt}, {Bytes(kReply.begin(), kReply.begin() + 4)}, {}, {kReply}};
    far.Serve(
        [answers](const Bytes&, std::size_t index) { return answers.at(index % answers.size()); });

    std::array<std::uint8_t, 32> body{};
    std::vector<std::int32_t> codes;
    // Reserved before the count starts, so that the push_back calls inside the measured loop do
    // not allocate.
    codes.reserve(2 * answers.size());
    ASSERT_EQ(Exchange(body), 0);  // first use of the line
    // The count must be that of this thread alone, since the responder copies each request into
    // vectors while the loop runs.
    const std::uint64_t before = test::ThreadAllocations();
    // Starts at 1 because the exchange above used answer 0. With 6 answers played twice, 11
    // exchanges are measured.
    for (std::size_t i = 1; i < 2 * answers.size(); ++i) {
        codes.push_back(Exchange(body));
    }
    EXPECT_EQ(test::ThreadAllocations() - before, 0U);
    // Two events for each of the 12 exchanges, the unmeasured first one included: 24, or 4 times
    // 6.
    EXPECT_EQ(traced, 4 * answers.size());
    // Answers 0, 1 and 5 succeed, which makes 6 successes in two rounds, less the first exchange,
    // whose code was not stored.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 5);
}

// --- What the dispatcher hands the validator ------------------------------------

struct RecordingValidator {
    bool accept = true;
    std::int16_t verdict = -1;  // reported through SetReplyStatus, -1: none
    PortDispatcher* port = nullptr;
    std::vector<Bytes> judged;
    std::vector<std::uint8_t> linkStates;

    // A static function with an object pointer, as ReplyValidator takes it; the pointer given
    // there must be a RecordingValidator that is still alive when a reply is judged. It calls back
    // into the dispatcher in the middle of the exchange, so neither GetLinkState nor
    // SetReplyStatus may wait for that exchange to end.
    static bool Judge(void* object, std::uint8_t channel, const std::uint8_t* received,
                      std::uint32_t, const std::uint8_t& receivedCount, std::uint32_t) {
        auto& self = *static_cast<RecordingValidator*>(object);
        // Copied, so that the test can compare the bytes after the call has returned.
        self.judged.emplace_back(received, received + receivedCount);
        self.linkStates.push_back(self.port->GetLinkState(channel));
        // A negative verdict means that none is reported, which the dispatcher must tell apart
        // from a reported 0.
        if (self.verdict >= 0) {
            self.port->SetReplyStatus(channel, static_cast<std::uint8_t>(self.verdict));
        }
        return self.accept;
    }
};

struct ValidatorCase {
    std::string name;
    bool accept;
    std::int16_t verdict;
    std::int32_t code;
};

void PrintTo(const ValidatorCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ValidatorCase> kValidators = {
    {"accepts", true, 0x00, 0},
    {"rejects_with_verdict", false, 0x42, RejectedCode(0x42)},
    {"rejects_without_verdict", false, -1, Code(Failure::RejectedWithoutVerdict)},
    // The boolean decides; a verdict code of 0 with false is still a rejection.
    {"rejects_with_verdict_zero", false, 0x00, RejectedCode(0x00)},
};

class SerialDispatcherValidator : public SerialDispatcherLine1,
                                  public ::testing::WithParamInterface<ValidatorCase> {};

TEST_P(SerialDispatcherValidator, JudgesTheCompleteReplyOnceFromItsStartByte) {
    const ValidatorCase& c = GetParam();
    Bytes noisy{0x31, 0x32};
    noisy.insert(noisy.end(), kReply.begin(), kReply.end());
    far.ServeAlways({noisy});
    // The last two fields are the empty lists to be filled. The dispatcher gets a pointer to this
    // local, so exchanges on the channel must end before the test body does.
    RecordingValidator validator{c.accept, c.verdict, &dispatcher, {}, {}};
    dispatcher.SetValidator(1, ReplyValidator(&RecordingValidator::Judge, &validator));

    // Transfer takes the finished frame with start byte and checksum, unlike the driver's
    // Exchange, which takes the bare body.
    const Bytes frame = RequestFrame(kBody);
    std::array<std::uint8_t, 32> reply{};
    EXPECT_EQ(dispatcher.Transfer(1, frame.data(), static_cast<std::uint8_t>(frame.size()),
                                  reply.data(), kReplyLength),
              c.code);
    ASSERT_EQ(validator.judged.size(), 1U);
    // The two noise bytes are gone: the validator sees 8 bytes beginning with AA, not 10.
    EXPECT_EQ(validator.judged[0], kReply);
    EXPECT_EQ(validator.linkStates, std::vector<std::uint8_t>{1})
        << "the validator must see the line as up while it judges";
    EXPECT_EQ(dispatcher.Statistics(1).accepted, c.accept ? 1U : 0U);
    // Counted just for a rejection with no verdict reported; a rejection with verdict 0 must not
    // land here.
    EXPECT_EQ(dispatcher.Statistics(1).rejectedWithoutVerdict,
              !c.accept && c.verdict < 0 ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, SerialDispatcherValidator, ::testing::ValuesIn(kValidators),
                         [](const auto& param) { return param.param.name; });

TEST_F(SerialDispatcherLine1, ValidatorIsNotCalledWithoutACompleteReply) {
    far.Serve([](const Bytes&, std::size_t index) {
        return index == 0 ? FarEnd::Response{}
                          : FarEnd::Response{Bytes(kReply.begin(), kReply.begin() + 4)};
    });
    // Set to accept, so a call made by mistake would show both in the list and in the result.
    RecordingValidator validator{true, 0, &dispatcher, {}, {}};
    dispatcher.SetValidator(1, ReplyValidator(&RecordingValidator::Judge, &validator));
    const Bytes frame = RequestFrame(kBody);
    std::array<std::uint8_t, 32> reply{};
    const auto length = static_cast<std::uint8_t>(frame.size());
    EXPECT_EQ(dispatcher.Transfer(1, frame.data(), length, reply.data(), kReplyLength),
              Code(Failure::NoReply));
    EXPECT_EQ(dispatcher.Transfer(1, frame.data(), length, reply.data(), kReplyLength),
              Code(Failure::ShortReply));
    EXPECT_TRUE(validator.judged.empty());
}

// An error raised by the validator reaches the caller, and GetLastFailure
// then gives a code the driver can report.
TEST_F(SerialDispatcherLine1, ErrorRaisedByTheValidatorLeavesAFailureCode) {
    far.ServeAlways({kReply});
    // Its functions ignore the object pointer, so the validator below can be given nullptr.
    struct Raising {
        static bool Judge(void*, std::uint8_t, const std::uint8_t*, std::uint32_t,
                          const std::uint8_t&, std::uint32_t) {
            throw Exception("validator failed");
        }
    };
    dispatcher.SetValidator(1, ReplyValidator(&Raising::Judge, nullptr));
    const Bytes frame = RequestFrame(kBody);
    std::array<std::uint8_t, 32> reply{};
    EXPECT_THROW(dispatcher.Transfer(1, frame.data(), static_cast<std::uint8_t>(frame.size()),
                                     reply.data(), kReplyLength),
                 Exception);
    EXPECT_EQ(dispatcher.GetLastFailure(1), Code(Failure::CallbackRaised));

    // The channel's lock was released: the next exchange goes through.
    dispatcher.SetValidator(1, ReplyValidator{});
    EXPECT_EQ(dispatcher.Transfer(1, frame.data(), static_cast<std::uint8_t>(frame.size()),
                                  reply.data(), kReplyLength),
              0);
}

TEST_F(SerialDispatcherLine1, ReplyLengthZeroSendsWithoutWaiting) {
    // The far end stays silent but still records the request, which is what the last check needs.
    far.ServeAlways({});
    const Bytes frame = RequestFrame(kBody);
    const auto start = Clock::now();
    // With a reply length of 0 the reply buffer may be null. With a length above 0 the same null
    // is refused as a bad request.
    EXPECT_EQ(
        dispatcher.Transfer(1, frame.data(), static_cast<std::uint8_t>(frame.size()), nullptr, 0),
        0);
    EXPECT_LT(Clock::now() - start, kQuick.responseTimeout);
    // Transfer returns without any sign from the far end, so the responder needs a moment to read
    // and record the frame.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(far.Requests(), std::vector<Bytes>{frame});
}

// --- Lines that are not there, and settings the dispatcher cannot apply ---------

struct ConfigureCase {
    std::string name;
    std::uint8_t channel;
    std::string path;  // "@pty": the test's pseudo-terminal
    std::int32_t mode;
    std::int32_t speed;
    std::int32_t code;
    // The errno value kept for the channel, or 0 when the failure did not come from a system call.
    int systemError;
};

void PrintTo(const ConfigureCase& c, std::ostream* os) { *os << c.name; }

// The two system errors come from different steps: a missing path fails to open with ENOENT, while
// /dev/null opens but refuses terminal settings with ENOTTY. Both end in the same failure code, so
// the errno is what tells them apart.
const std::vector<ConfigureCase> kConfigures = {
    {"driver_settings", 2, "@pty", 11, 4800, 0, 0},
    {"other_known_speed", 2, "@pty", 11, 9600, 0, 0},
    {"unknown_mode", 2, "@pty", 12, 4800, Code(Failure::UnknownMode), 0},
    {"negative_mode", 2, "@pty", -11, 4800, Code(Failure::UnknownMode), 0},
    {"unknown_speed", 2, "@pty", 11, 4801, Code(Failure::UnknownSpeed), 0},
    {"zero_speed", 2, "@pty", 11, 0, Code(Failure::UnknownSpeed), 0},
    {"negative_speed", 2, "@pty", 11, -4800, Code(Failure::UnknownSpeed), 0},
    {"no_device_assigned", 2, "", 11, 4800, Code(Failure::LineNotOpen), 0},
    {"device_missing", 2, "/dev/vm30-no-such-line", 11, 4800, Code(Failure::LineNotOpen), ENOENT},
    {"not_a_terminal", 2, "/dev/null", 11, 4800, Code(Failure::LineNotOpen), ENOTTY},
    {"channel_zero", 0, "@pty", 11, 4800, Code(Failure::BadChannel), 0},
    {"channel_21", 21, "@pty", 11, 4800, Code(Failure::BadChannel), 0},
};

// Does not use the line fixture, because its SetUp has already configured channel 1, and these
// cases need a dispatcher with no line set up.
class SerialDispatcherConfigure : public ::testing::TestWithParam<ConfigureCase> {};

TEST_P(SerialDispatcherConfigure, OpensAndSetsTheLineOrSaysWhyNot) {
    const ConfigureCase& c = GetParam();
    // Serve is not called: these cases need the terminal's path and exchange nothing.
    FarEnd far;
    SerialDispatcher dispatcher(kQuick);
    const std::string path = c.path == "@pty" ? far.Path() : c.path;
    // An empty path leaves the channel without a device, which is a case of its own. For channels
    // 0 and 21 the result of AssignLine is not looked at; Configure has to report the bad channel.
    if (!path.empty()) {
        dispatcher.AssignLine(c.channel, path);
    }
    EXPECT_EQ(dispatcher.Configure(c.channel, c.mode, c.speed), c.code);
    EXPECT_EQ(dispatcher.GetLinkState(c.channel), c.code == 0 ? 1 : 0);
    EXPECT_EQ(dispatcher.GetLastFailure(c.channel), c.code);
    EXPECT_EQ(dispatcher.LastSystemError(c.channel), c.systemError);
    if (c.code != 0) {
        // One line that says what failed.
        const std::string text = dispatcher.DescribeFailure(c.channel, c.code);
        // The text must contain the general description of the code and, where the system reported
        // an error, also its description and the device path.
        EXPECT_THAT(text, ::testing::HasSubstr(DescribeFailure(c.code)));
        EXPECT_EQ(text.find('\n'), std::string::npos);
        if (c.systemError != 0) {
            EXPECT_THAT(text, ::testing::HasSubstr(SerialLine::DescribeError(c.systemError)));
            EXPECT_THAT(text, ::testing::HasSubstr(path));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, SerialDispatcherConfigure, ::testing::ValuesIn(kConfigures),
                         [](const auto& param) { return param.param.name; });

// A failed Configure leaves an open line as it was: still up, still usable.
TEST_F(SerialDispatcherLine1, RejectedSettingsLeaveTheOpenLineUp) {
    far.ServeAlways({kReply});
    // SetUp has already opened this line with good settings. Mode and speed are tried one at a
    // time, so that each refusal is seen by itself.
    EXPECT_EQ(dispatcher.Configure(1, 12, 4800), Code(Failure::UnknownMode));
    EXPECT_EQ(dispatcher.Configure(1, 11, 4801), Code(Failure::UnknownSpeed));
    EXPECT_EQ(dispatcher.GetLinkState(1), 1);
    std::array<std::uint8_t, 32> body{};
    // The link state alone could be out of date; a full exchange shows that the line still works.
    EXPECT_EQ(Exchange(body), 0);
}

TEST(SerialDispatcher, TransferOnALineThatIsNotOpenSendsNothing) {
    FarEnd far;
    far.ServeAlways({kReply});
    SerialDispatcher dispatcher(kQuick);
    const Bytes frame = RequestFrame(kBody);
    std::array<std::uint8_t, 32> reply{};
    const auto length = static_cast<std::uint8_t>(frame.size());

    // No device assigned; then assigned but never configured.
    EXPECT_EQ(dispatcher.Transfer(3, frame.data(), length, reply.data(), kReplyLength),
              Code(Failure::LineNotOpen));
    // Assigning a device does not open it, and Transfer does not open a line that was never
    // configured. This differs from a line that was open and got lost, which the next exchange
    // reopens.
    dispatcher.AssignLine(3, far.Path());
    EXPECT_EQ(dispatcher.Transfer(3, frame.data(), length, reply.data(), kReplyLength),
              Code(Failure::LineNotOpen));
    EXPECT_EQ(dispatcher.GetLastFailure(3), Code(Failure::LineNotOpen));
    EXPECT_EQ(dispatcher.GetLinkState(3), 0);
    // Refused calls are not counted as exchanges.
    EXPECT_EQ(dispatcher.Statistics(3).exchanges, 0U);

    EXPECT_EQ(dispatcher.Transfer(0, frame.data(), length, reply.data(), kReplyLength),
              Code(Failure::BadChannel));
    EXPECT_EQ(dispatcher.Transfer(21, frame.data(), length, reply.data(), kReplyLength),
              Code(Failure::BadChannel));
    EXPECT_EQ(dispatcher.GetLastFailure(21), Code(Failure::BadChannel));
    EXPECT_EQ(dispatcher.GetLinkState(0), 0);

    // The line must be open for the next three calls, otherwise they would fail as not open before
    // their arguments mattered.
    ASSERT_EQ(dispatcher.Configure(3, 11, 4800), 0);
    EXPECT_EQ(dispatcher.Transfer(3, nullptr, length, reply.data(), kReplyLength),
              Code(Failure::BadRequest));
    EXPECT_EQ(dispatcher.Transfer(3, frame.data(), 0, reply.data(), kReplyLength),
              Code(Failure::BadRequest));
    EXPECT_EQ(dispatcher.Transfer(3, frame.data(), length, nullptr, kReplyLength),
              Code(Failure::BadRequest));
    // Gives the responder, which polls in slices of 5 ms, time to read a frame sent by mistake.
    // The check then covers all the calls above.
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(far.Requests().empty());
}

// --- A line that goes away and comes back -----------------------------------------

// The device path is a link that the test points at a new pseudo-terminal, as
// a udev name points at an adapter plugged in again.
TEST(SerialDispatcher, LineThatDisappearsIsReopenedAndItsSettingsReapplied) {
    // Process id and clock keep the name apart from that of another run of this test on the same
    // machine.
    const std::filesystem::path link = std::filesystem::temp_directory_path() /
                                       ("vm30-line-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(Clock::now().time_since_epoch().count()));
    auto first = std::make_unique<FarEnd>();
    std::filesystem::create_symlink(first->Path(), link);
    first->ServeAlways({kReply});

    SerialDispatcher dispatcher(kQuick);
    TVM30 driver(0, 0, &dispatcher);
    struct Handler {
        SerialDispatcher* dispatcher;
        int calls = 0;
        // Returns the code of Configure, so a failure to set the line reaches the dispatcher as
        // the handler's result.
        static std::int32_t Apply(void* object, std::uint8_t channel) {
            auto& self = *static_cast<Handler*>(object);
            ++self.calls;
            return self.dispatcher->Configure(channel, 11, 4800);
        }
    } handler{&dispatcher};
    dispatcher.AssignLine(4, link.string());
    ASSERT_EQ(driver.OpenChannel(4), 0);
    // Set after the channel was opened, so the calls counted below belong to the reopen and not to
    // the first opening.
    dispatcher.SetSettingsHandler(4, LineSettingsHandler(&Handler::Apply, &handler));

    std::array<std::uint8_t, 32> body{};
    auto exchange = [&] {
        // The reply overwrites the request in the buffer, so the request has to be written again
        // before each exchange.
        std::copy(kBody.begin(), kBody.end(), body.begin());
        return driver.Exchange(4, body.data(), 3, kReplyLength);
    };
    ASSERT_EQ(exchange(), 0);

    // Closes both descriptors of the far end, after which the dispatcher's own descriptor no
    // longer has a partner and its next use fails.
    first->Hangup();
    EXPECT_EQ(exchange(), Code(Failure::IoError));
    EXPECT_EQ(dispatcher.GetLinkState(4), 0);
    EXPECT_EQ(driver.GetLinkStateOf(4), 0) << "the driver must stop decoding";
    EXPECT_NE(dispatcher.LastSystemError(4), 0);

    // Still gone: the link points nowhere.
    std::filesystem::remove(link);
    // The exchange after the I/O error tries to open the path again, and the code changes because
    // that attempt fails. The handler is not called as long as there is no open line to set.
    EXPECT_EQ(exchange(), Code(Failure::LineNotOpen));
    EXPECT_EQ(handler.calls, 0);

    FarEnd second;
    // Data different from the first line's shows that the reply came through the new terminal.
    second.ServeAlways({ReplyFrame({0x09, 0x08, 0x07})});
    std::filesystem::create_symlink(second.Path(), link);
    // One call does it all: it reopens the line, has the settings applied and completes the
    // exchange, so the caller sees a plain success.
    EXPECT_EQ(exchange(), 0);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + kReplyLength), ReplyFrame({0x09, 0x08, 0x07}));
    EXPECT_EQ(dispatcher.GetLinkState(4), 1);
    EXPECT_EQ(driver.GetLinkStateOf(4), 1);
    EXPECT_EQ(handler.calls, 1) << "the driver's settings are re-applied after the reopen";
    EXPECT_EQ(dispatcher.Statistics(4).reopens, 1U);
    // Just the exchange that lost the line counts here; the failed attempt to reopen it does not.
    EXPECT_EQ(dispatcher.Statistics(4).ioErrors, 1U);
    std::filesystem::remove(link);
}

// --- Channels are independent -----------------------------------------------------

// Channel 1's dispenser answers only once channel 2's exchange has finished.
// With a lock shared between channels, channel 2 would wait behind channel 1,
// channel 1's dispenser would give up, and both would fail.
TEST(SerialDispatcher, ExchangeOnOneChannelDoesNotWaitForAnother) {
    // Declared before the lines, so that they outlive the responder threads.
    std::mutex mutex;
    std::condition_variable changed;
    bool channel2Done = false;
    FarEnd line1;
    FarEnd line2;
    line1.Serve([&](const Bytes&, std::size_t) {
        // Runs on line1's responder thread. The limit of 1500 ms is below the 2000 ms response
        // timeout, so if channel 2 is held up the script gives up and the test fails instead of
        // hanging.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 1500ms, [&] { return channel2Done; })
                   ? FarEnd::Response{kReply}
                   : FarEnd::Response{};
    });
    line2.ServeAlways({kReply});

    SerialDispatcher dispatcher(LineOptions{2000ms, 100ms, 500ms, 0});
    dispatcher.AssignLine(1, line1.Path());
    dispatcher.AssignLine(2, line2.Path());
    ASSERT_EQ(dispatcher.Configure(1, 11, 4800), 0);
    ASSERT_EQ(dispatcher.Configure(2, 11, 4800), 0);
    const Bytes frame = RequestFrame(kBody);
    const auto length = static_cast<std::uint8_t>(frame.size());

    std::int32_t result1 = -1;
    std::thread first([&] {
        std::array<std::uint8_t, 32> reply{};
        result1 = dispatcher.Transfer(1, frame.data(), length, reply.data(), kReplyLength);
    });
    // Waits until channel 1's request has arrived, so its exchange is under way when channel 2
    // starts. This works because the responder records a request before it runs the script that
    // blocks.
    while (line1.Requests().empty()) {
        std::this_thread::sleep_for(1ms);
    }
    std::array<std::uint8_t, 32> reply{};
    const std::int32_t result2 =
        dispatcher.Transfer(2, frame.data(), length, reply.data(), kReplyLength);
    {
        // The flag is changed under the mutex. Otherwise the change and the notification could
        // fall between the script's check of the flag and its sleep, and be missed.
        const std::lock_guard lock(mutex);
        channel2Done = true;
    }
    changed.notify_all();
    // result1 is a plain integer written by that thread, so it may not be read before the join.
    first.join();
    EXPECT_EQ(result2, 0);
    EXPECT_EQ(result1, 0);
}

// Many exchanges on several channels at once, each through its own driver
// validator: every reply lands on its own channel.
TEST(SerialDispatcher, ParallelChannelsKeepTheirOwnReplies) {
    constexpr std::uint8_t kChannels = 4;
    constexpr int kExchanges = 150;
    // Declared before the dispatcher, so the far ends outlive it. The pointers are needed because
    // a FarEnd cannot be moved when the vector grows.
    std::vector<std::unique_ptr<FarEnd>> lines;
    SerialDispatcher dispatcher(kQuick);
    TVM30 driver(0, 0, &dispatcher);
    for (std::uint8_t ch = 1; ch <= kChannels; ++ch) {
        lines.push_back(std::make_unique<FarEnd>());
        // Each line answers with its channel number and the request's address.
        lines.back()->Serve([ch](const Bytes& request, std::size_t) {
            // Element 0 of the request is the start byte, so element 1 is the address. For channel
            // 2 and address 5 the reply is AA 02 0F 03 02 05 00 and its checksum; a reply landing
            // on the wrong channel would differ in two places.
            return FarEnd::Response{ReplyFrame({ch, request[1], 0x00}, ch)};
        });
        dispatcher.AssignLine(ch, lines.back()->Path());
        ASSERT_EQ(driver.OpenChannel(ch), 0);
    }

    std::vector<std::thread> threads;
    // One counter per channel, channel 1 at index 0.
    std::array<std::atomic<int>, kChannels> good{};
    for (std::uint8_t ch = 1; ch <= kChannels; ++ch) {
        // The channel is captured by value, because the loop variable goes on changing while the
        // threads run.
        threads.emplace_back([&, ch] {
            for (int i = 0; i < kExchanges; ++i) {
                // Runs through 1 to 32 and starts again: exchange 0 uses 1, exchange 31 uses 32,
                // exchange 32 uses 1. Neighbouring exchanges thus differ, and a reply left over
                // from the one before would not match.
                const auto address = static_cast<std::uint8_t>(1 + i % 32);
                std::array<std::uint8_t, 32> body{address, 0x0F, 0x00};
                if (driver.Exchange(ch, body.data(), 3, kReplyLength) == 0 &&
                    Bytes(body.begin(), body.begin() + kReplyLength) ==
                        ReplyFrame({ch, address, 0x00}, ch)) {
                    ++good[ch - 1U];
                }
            }
        });
    }
    // The counters and statistics are read after all threads have ended, so the totals are final.
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::uint8_t ch = 1; ch <= kChannels; ++ch) {
        EXPECT_EQ(good[ch - 1U].load(), kExchanges) << "channel " << int{ch};
        EXPECT_EQ(dispatcher.Statistics(ch).accepted, static_cast<std::uint64_t>(kExchanges));
    }
}

}  // namespace
}  // namespace vm30::station
