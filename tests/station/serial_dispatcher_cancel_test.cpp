// Cancelling exchanges: from another thread or from a signal handler, an
// exchange that waits for a slow dispenser ends within 100 ms with its own
// code and no retry; later exchanges are refused until Resume.
//
// CTest labels: threads
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>

#include "dispatcher/FailureCodes.h"
#include "tests/station/serial_dispatcher_fixture.h"

namespace vm30::station {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A slow line: 5 s to answer, two retries; one exchange would take 15 s.
constexpr LineOptions kPatient{std::chrono::milliseconds{5000}, std::chrono::milliseconds{5000},
                               std::chrono::milliseconds{500}, 2};

SerialDispatcher* signalled = nullptr;
void CancelOnSignal(int) { signalled->Cancel(); }

class DispatcherCancel : public DispatcherWithOneLine {
protected:
    void SetUp() override {
        DispatcherWithOneLine::SetUp();
        dispatcher.SetOptions(1, kPatient);
    }

    // Runs one exchange while `cancel` is done 150 ms in from another
    // thread; returns its code and how long it took past the cancel.
    template <typename Cancel>
    std::pair<std::int32_t, Clock::duration> ExchangeCancelled(Cancel cancel) {
        Clock::time_point cancelledAt{};
        std::thread canceller([&] {
            std::this_thread::sleep_for(150ms);
            cancelledAt = Clock::now();
            cancel();
        });
        std::array<std::uint8_t, 32> body{};
        const std::int32_t code = Exchange(body);
        const Clock::time_point ended = Clock::now();
        canceller.join();
        return {code, ended - cancelledAt};
    }
};

TEST_F(DispatcherCancel, CancelFromAnotherThreadEndsTheWait) {
    // Silent, then a reply that starts and stops: both waits are cut short.
    far.Serve([](const Bytes&, std::size_t index) {
        return index == 0 ? PtyResponder::Response{}
                          : PtyResponder::Response{Bytes(kReply.begin(), kReply.begin() + 3)};
    });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto [code, late] = ExchangeCancelled([this] { dispatcher.Cancel(); });
        EXPECT_EQ(code, Code(Failure::Cancelled));
        EXPECT_LT(late, 100ms);
        EXPECT_TRUE(dispatcher.IsCancelled());
        dispatcher.Resume();
    }
    EXPECT_EQ(far.Requests().size(), 2U) << "a cancelled exchange was retried";
    const LineStatistics s = dispatcher.Statistics(1);
    EXPECT_EQ(s.cancelled, 2U);
    EXPECT_EQ(s.retries, 0U);
    EXPECT_EQ(dispatcher.GetLinkState(1), 1) << "a cancel is no line failure";
}

TEST_F(DispatcherCancel, CancelFromASignalHandlerEndsTheWait) {
    far.ServeAlways({});
    signalled = &dispatcher;
    struct sigaction action {};
    action.sa_handler = &CancelOnSignal;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t exchanging = ::pthread_self();
    const auto [code, late] =
        ExchangeCancelled([exchanging] { ::pthread_kill(exchanging, SIGUSR1); });
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(code, Code(Failure::Cancelled));
    EXPECT_LT(late, 100ms);
}

TEST_F(DispatcherCancel, CancelledDispatcherSendsNothingUntilResumed) {
    far.ServeAlways({kReply});
    dispatcher.Cancel();
    std::array<std::uint8_t, 32> body{};
    EXPECT_EQ(Exchange(body), Code(Failure::Cancelled));
    EXPECT_EQ(dispatcher.GetLastFailure(1), Code(Failure::Cancelled));
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(far.Requests().empty());

    dispatcher.Resume();
    EXPECT_FALSE(dispatcher.IsCancelled());
    EXPECT_EQ(Exchange(body), 0) << "after Resume the line works as before";
    EXPECT_EQ(far.Requests().size(), 1U);
}

}  // namespace
}  // namespace vm30::station
