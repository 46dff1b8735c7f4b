// What the dispatcher asks of the platform for a line: low latency from a
// device that has it (a USB adapter would otherwise hold each reply until
// its latency timer ticks), and few wake-ups per exchange while a reply
// trickles in at line speed.
//
// A pseudo-terminal has no serial settings, so this file stands in for the
// system's ioctl: with `serialDevice` set, TIOCGSERIAL and TIOCSSERIAL
// behave as on a UART or USB adapter; everything else goes to the system.
//
// CTest labels: threads
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/station/serial_dispatcher_fixture.h"

namespace {

std::atomic<bool> serialDevice{false};
std::atomic<int> serialFlags{0};
std::atomic<int> lowLatencyRequests{0};

}  // namespace

// NOLINTNEXTLINE(cert-dcl58-cpp): the test's own stand-in for the system call
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (serialDevice && (request == TIOCGSERIAL || request == TIOCSSERIAL)) {
        auto* serial = static_cast<serial_struct*>(argument);
        if (request == TIOCGSERIAL) {
            *serial = serial_struct{};
            serial->flags = serialFlags;
        } else {
            serialFlags = serial->flags;
            const auto lowLatency = static_cast<unsigned>(ASYNC_LOW_LATENCY);
            lowLatencyRequests += (static_cast<unsigned>(serial->flags) & lowLatency) != 0 ? 1 : 0;
        }
        return 0;
    }
    using Ioctl = int (*)(int, unsigned long, ...);
    static const auto system = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
    return system(fd, request, argument);
}

namespace vm30::station {
namespace {

using namespace std::chrono_literals;

struct LineSetUps {
    std::vector<bool> lowLatency;
    TraceHook Hook() {
        return [this](const TraceEvent& e) {
            if (e.direction == TraceDirection::LineSetUp) {
                lowLatency.push_back(e.lowLatency);
            }
        };
    }
};

TEST(SerialDispatcherLowLatency, AskedOfADeviceThatHasIt) {
    serialDevice = true;
    serialFlags = 0;
    lowLatencyRequests = 0;
    PtyResponder far;
    far.ServeAlways({kReply});
    SerialDispatcher dispatcher(kQuick);
    LineSetUps setUps;
    dispatcher.SetTraceHook(setUps.Hook());
    dispatcher.AssignLine(1, far.Path());
    ASSERT_EQ(dispatcher.Configure(1, 11, 4800), 0);
    serialDevice = false;
    EXPECT_EQ(lowLatencyRequests.load(), 1);
    EXPECT_TRUE(dispatcher.Statistics(1).lowLatency);
    EXPECT_EQ(setUps.lowLatency, std::vector<bool>{true}) << "the trace says which";
}

TEST(SerialDispatcherLowLatency, SkippedWhereTheDeviceHasNone) {
    PtyResponder far;
    far.ServeAlways({kReply});
    SerialDispatcher dispatcher(kQuick);
    LineSetUps setUps;
    dispatcher.SetTraceHook(setUps.Hook());
    dispatcher.AssignLine(1, far.Path());
    ASSERT_EQ(dispatcher.Configure(1, 11, 4800), 0);
    EXPECT_FALSE(dispatcher.Statistics(1).lowLatency);
    EXPECT_EQ(setUps.lowLatency, std::vector<bool>{false});
    const Bytes frame = test::RequestFrame(kBody);
    std::array<std::uint8_t, 32> reply{};
    EXPECT_EQ(dispatcher.Transfer(1, frame.data(), static_cast<std::uint8_t>(frame.size()),
                                  reply.data(), kReplyLength),
              0);
}

// --- Wake-ups --------------------------------------------------------------------

// ThreadSanitizer's runtime blocks on its own locks inside the exchanging
// thread now and then, which the kernel counts as that thread's voluntary
// switches; there only the dispatcher's own count of its wake-ups is held.
#if defined(__SANITIZE_THREAD__)
constexpr bool kKernelCountIsOurs = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kKernelCountIsOurs = false;
#else
constexpr bool kKernelCountIsOurs = true;
#endif
#else
constexpr bool kKernelCountIsOurs = true;
#endif

long VoluntarySwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// The reply comes a byte at a time, a little faster than 4800 bit/s would
// carry it. Every wake-up of the exchanging thread is a voluntary context
// switch, whoever counts it.
TEST_F(DispatcherWithOneLine, FewWakeUpsWhileAReplyTrickles) {
    far.Serve([this](const Bytes&, std::size_t) {
        for (std::size_t i = 0; i + 1 < kReply.size(); ++i) {
            far.Send({kReply[i]});
            std::this_thread::sleep_for(1500us);
        }
        return PtyResponder::Response{{kReply.back()}};
    });
    constexpr int kExchanges = 10;
    std::array<std::uint8_t, 32> body{};
    const long before = VoluntarySwitches();
    for (int i = 0; i < kExchanges; ++i) {
        ASSERT_EQ(Exchange(body), 0);
    }
    const long switches = VoluntarySwitches() - before;
    if (kKernelCountIsOurs) {
        EXPECT_LE(switches, 3 * kExchanges) << "about one wake-up per reply byte";
    }
    EXPECT_LE(dispatcher.Statistics(1).wakeups, 3U * kExchanges);
    EXPECT_GE(dispatcher.Statistics(1).wakeups, 1U * kExchanges);
}

}  // namespace
}  // namespace vm30::station
