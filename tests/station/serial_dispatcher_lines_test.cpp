// Serial lines that are not there, settings the dispatcher cannot apply,
// and a line that goes away and comes back under the same path.//
// CTest labels: threads
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/FailureCodes.h"
#include "dispatcher/SerialLine.h"
#include "tests/station/serial_dispatcher_fixture.h"

namespace vm30::station {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// --- Lines that are not there, and settings the dispatcher cannot apply ---------

struct ConfigureCase {
    // GoogleTest uses this as the suffix of the generated test name, so it must be unique in the
    // table and made of letters, digits and underscores.
    std::string name;
    std::uint8_t channel;
    // An empty path means that AssignLine is not called at all.
    std::string path;  // "@pty": the test's pseudo-terminal
    std::int32_t mode;
    std::int32_t speed;
    // Expected from Configure and again from GetLastFailure; 0 stands for success and then also
    // requires link state 1.
    std::int32_t code;
    // Expected errno. At 0 the test skips looking for an errno text and the path in the failure
    // description.
    int systemError;
};

void PrintTo(const ConfigureCase& c, std::ostream* os) { *os << c.name; }

// Each failing row differs from driver_settings in one input, so its code can be traced to that
// input. The two rows with an errno fail at different steps: the missing path cannot be opened
// (ENOENT), while /dev/null exists but refuses terminal calls (ENOTTY).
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

class SerialDispatcherConfigure : public ::testing::TestWithParam<ConfigureCase> {};

TEST_P(SerialDispatcherConfigure, OpensAndSetsTheLineOrSaysWhyNot) {
    const ConfigureCase& c = GetParam();
    PtyResponder far;
    SerialDispatcher dispatcher(kQuick);
    const std::string path = c.path == "@pty" ? far.Path() : c.path;
    // Channels 0 and 21 pass through here too; the result is not checked, because the expected
    // BadChannel is the one Configure returns.
    if (!path.empty()) {
        dispatcher.AssignLine(c.channel, path);
    }
    EXPECT_EQ(dispatcher.Configure(c.channel, c.mode, c.speed), c.code);
    // The queries are also made for channels 0 and 21, so they have to cope with a bad channel
    // number: link state 0, last failure BadChannel, system error 0.
    EXPECT_EQ(dispatcher.GetLinkState(c.channel), c.code == 0 ? 1 : 0);
    EXPECT_EQ(dispatcher.GetLastFailure(c.channel), c.code);
    EXPECT_EQ(dispatcher.LastSystemError(c.channel), c.systemError);
    if (c.code != 0) {
        // One line that says what failed.
        const std::string text = dispatcher.DescribeFailure(c.channel, c.code);
        // The unqualified call gives the general text for the code; the dispatcher's own text must
        // contain it and may add details of the channel.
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
TEST_F(DispatcherWithOneLine, RejectedSettingsLeaveTheOpenLineUp) {
    far.ServeAlways({kReply});
    EXPECT_EQ(dispatcher.Configure(1, 12, 4800), Code(Failure::UnknownMode));
    EXPECT_EQ(dispatcher.Configure(1, 11, 4801), Code(Failure::UnknownSpeed));
    // The link state alone would not show that the port still works, so a full exchange follows.
    EXPECT_EQ(dispatcher.GetLinkState(1), 1);
    std::array<std::uint8_t, 32> body{};
    EXPECT_EQ(Exchange(body), 0);
}

TEST(SerialDispatcher, TransferOnALineThatIsNotOpenSendsNothing) {
    PtyResponder far;
    // The far end is ready to answer from the start, so a request that slipped out would be
    // recorded and break the last check.
    far.ServeAlways({kReply});
    SerialDispatcher dispatcher(kQuick);
    const Bytes frame = test::RequestFrame(kBody);
    std::array<std::uint8_t, 32> reply{};
    const auto length = static_cast<std::uint8_t>(frame.size());

    // No device assigned; then assigned but never configured.
    EXPECT_EQ(dispatcher.Transfer(3, frame.data(), length, reply.data(), kReplyLength),
              Code(Failure::LineNotOpen));
    dispatcher.AssignLine(3, far.Path());
    EXPECT_EQ(dispatcher.Transfer(3, frame.data(), length, reply.data(), kReplyLength),
              Code(Failure::LineNotOpen));
    EXPECT_EQ(dispatcher.GetLastFailure(3), Code(Failure::LineNotOpen));
    EXPECT_EQ(dispatcher.GetLinkState(3), 0);
    // Two transfers were refused by now, and neither counts as an exchange.
    EXPECT_EQ(dispatcher.Statistics(3).exchanges, 0U);

    EXPECT_EQ(dispatcher.Transfer(0, frame.data(), length, reply.data(), kReplyLength),
              Code(Failure::BadChannel));
    EXPECT_EQ(dispatcher.Transfer(21, frame.data(), length, reply.data(), kReplyLength),
              Code(Failure::BadChannel));
    EXPECT_EQ(dispatcher.GetLastFailure(21), Code(Failure::BadChannel));
    EXPECT_EQ(dispatcher.GetLinkState(0), 0);

    // The channel has to be open here; otherwise the next three calls would fail with LineNotOpen
    // and not reach the checks of their arguments.
    ASSERT_EQ(dispatcher.Configure(3, 11, 4800), 0);
    EXPECT_EQ(dispatcher.Transfer(3, nullptr, length, reply.data(), kReplyLength),
              Code(Failure::BadRequest));
    EXPECT_EQ(dispatcher.Transfer(3, frame.data(), 0, reply.data(), kReplyLength),
              Code(Failure::BadRequest));
    EXPECT_EQ(dispatcher.Transfer(3, frame.data(), length, nullptr, kReplyLength),
              Code(Failure::BadRequest));
    // Gives stray bytes time to reach the far end; without the pause the list could be empty
    // merely because nothing had been read yet.
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(far.Requests().empty());
}

// --- A line that goes away and comes back -----------------------------------------

// The device path is a link that the test points at a new pseudo-terminal, as
// a udev name points at an adapter plugged in again.
TEST(SerialDispatcher, LineThatDisappearsIsReopenedAndItsSettingsReapplied) {
    // Process id and clock ticks keep the name distinct between parallel runs; create_symlink
    // throws if the name already exists.
    const std::filesystem::path link = std::filesystem::temp_directory_path() /
                                       ("vm30-line-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(Clock::now().time_since_epoch().count()));
    auto first = std::make_unique<PtyResponder>();
    std::filesystem::create_symlink(first->Path(), link);
    first->ServeAlways({kReply});

    SerialDispatcher dispatcher(kQuick);
    internal::LocalDriver driver(0, 0, &dispatcher);
    struct Handler {
        SerialDispatcher* dispatcher;
        int calls = 0;
        // A static function with an untyped object pointer, since the handler is registered as
        // that pair; the cast recovers the Handler that holds the counter.
        static std::int32_t Apply(void* object, std::uint8_t channel) {
            auto& self = *static_cast<Handler*>(object);
            ++self.calls;
            return self.dispatcher->Configure(channel, 11, 4800);
        }
    } handler{&dispatcher};
    dispatcher.AssignLine(4, link.string());
    ASSERT_EQ(driver.OpenChannel(4), 0);
    // Installed after OpenChannel, so calls starts at 0 with the line already up and counts only
    // what happens from here on.
    dispatcher.SetSettingsHandler(4, LineSettingsHandler(&Handler::Apply, &handler));

    std::array<std::uint8_t, 32> body{};
    // The reply overwrites the request in body, so the request is copied in afresh before each
    // exchange.
    auto exchange = [&] {
        std::copy(kBody.begin(), kBody.end(), body.begin());
        return driver.Exchange(4, body.data(), 3, kReplyLength);
    };
    ASSERT_EQ(exchange(), 0);

    first->Hangup();
    EXPECT_EQ(exchange(), Code(Failure::IoError));
    EXPECT_EQ(dispatcher.GetLinkState(4), 0);
    EXPECT_EQ(driver.GetLinkStateOf(4), 0) << "the driver must stop decoding";
    // Only a nonzero errno is required; which one a hangup yields is left open.
    EXPECT_NE(dispatcher.LastSystemError(4), 0);

    // Still gone: the link points nowhere.
    std::filesystem::remove(link);
    // This exchange tries to open the path again and fails there, before any settings are due,
    // hence no handler call. It is not booked as an I/O error either: ioErrors is still 1 at the
    // end.
    EXPECT_EQ(exchange(), Code(Failure::LineNotOpen));
    EXPECT_EQ(handler.calls, 0);

    PtyResponder second;
    // Different data from the first terminal's reply, so the comparison below proves that the
    // answer came through the new device.
    second.ServeAlways({StateReply({0x09, 0x08, 0x07})});
    std::filesystem::create_symlink(second.Path(), link);
    // One call has to reopen the path, run the handler and complete the exchange; nothing calls
    // OpenChannel again.
    EXPECT_EQ(exchange(), 0);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + kReplyLength), StateReply({0x09, 0x08, 0x07}));
    EXPECT_EQ(dispatcher.GetLinkState(4), 1);
    EXPECT_EQ(driver.GetLinkStateOf(4), 1);
    EXPECT_EQ(handler.calls, 1) << "the driver's settings are re-applied after the reopen";
    // The failed attempt while the link was missing does not count, so two tries at opening give
    // one reopen.
    EXPECT_EQ(dispatcher.Statistics(4).reopens, 1U);
    EXPECT_EQ(dispatcher.Statistics(4).ioErrors, 1U);
    std::filesystem::remove(link);
}

}  // namespace
}  // namespace vm30::station
