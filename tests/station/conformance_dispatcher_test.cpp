// The dispatcher conformance check against dispatchers with the mistakes a
// home-made one easily makes, each built as our SerialDispatcher with one
// slot broken, and against the SerialDispatcher itself, which must pass.
//
// CTest labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "conformance/DispatcherConformance.h"
#include "dispatcher/ForwardingDispatcher.h"
#include "dispatcher/ReplyAssembler.h"
#include "dispatcher/SerialDispatcher.h"
#include "dispatcher/SerialLine.h"
#include "protocol/SimulatedLine.h"
#include "support/LoadedModule.h"

namespace vm30::conformance {
namespace {

using namespace std::chrono_literals;
using station::SerialDispatcher;

// Passes every call to the SerialDispatcher; a flaw changes one of them.
class Flawed : public station::ForwardingDispatcher {
public:
    // The flaw classes derived from this one inherit the constructor, which lets Make<T> build
    // each of them from the fixture's SerialDispatcher.
    explicit Flawed(SerialDispatcher& inner) : ForwardingDispatcher(inner) {}
};

// Never hands a reply to the validator: every complete reply is accepted.
class NeverValidates final : public Flawed {
public:
    using Flawed::Flawed;
    // Drops the driver's validator and installs an empty one in its place, so the driver's
    // checksum test is never reached.
    void SetValidator(std::uint8_t channel, ReplyValidator) override {
        target_.SetValidator(channel, ReplyValidator{});
    }
};

// Raises on a failed exchange but keeps no failure code for GetLastFailure.
class RaisesWithoutCode final : public Flawed {
public:
    using Flawed::Flawed;
    // Turns a nonzero code into an ESerialIO. The driver then asks GetLastFailure for the reason,
    // and the 0 it gets there makes the failed exchange look like a success.
    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        if (Flawed::Transfer(channel, frame, frameLength, reply, replyLength) != 0) {
            throw ESerialIO("exchange failed");
        }
        return 0;
    }
    std::int32_t GetLastFailure(std::uint8_t) override { return 0; }
};

// Reports link state 0 on a line that works.
class LinkStateZero final : public Flawed {
public:
    using Flawed::Flawed;
    // Replies still arrive intact, but the validator refuses them with verdict 0xF6 because it
    // wants link state 1.
    std::uint8_t GetLinkState(std::uint8_t) override { return 0; }
};

// Calls the validator but takes the reply whatever it says.
class IgnoresVerdict final : public Flawed {
public:
    using Flawed::Flawed;
    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        const std::int32_t code = Flawed::Transfer(channel, frame, frameLength, reply, replyLength);
        // Only a refusal by the validator is turned into 0; a timeout or another failure keeps its
        // code, so the silence case still sees an error.
        return station::IsRejectedWithVerdict(code) ? 0 : code;
    }
};

// Raises an error the driver does not catch.
class RaisesForeignError final : public Flawed {
public:
    using Flawed::Flawed;
    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        if (Flawed::Transfer(channel, frame, frameLength, reply, replyLength) != 0) {
            // std::runtime_error is outside the vm30::Exception family. Its text appears in
            // brackets in the breach expected in kFlaws, so the two must change together.
            throw std::runtime_error("timeout");
        }
        return 0;
    }
};

// A dispatcher written from the contract alone, as an integrator might:
// right in every slot but one, it never discards input that arrived before
// its request, so a reply that came too late is read as the next one's.
class KeepsStaleInput final : public PortDispatcher {
public:
    // Only stores the path; the device is opened later, in Configure.
    explicit KeepsStaleInput(std::string path) : path_(std::move(path)) {}

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        // Assume failure first: each early return below then reports 1, and GetLastFailure gives
        // the same answer afterwards.
        failure_ = 1;
        if (line_.Write(frame, frameLength, 100ms) != 0) {
            return failure_;
        }
        station::ReplyAssembler assembler(reply, replyLength);
        // A reply length is a uint8_t, at most 255, so this holds a whole reply.
        std::uint8_t chunk[256];
        while (!assembler.Complete()) {
            // Asks for no more than the assembler still wants, so further bytes stay in the input
            // for a later call. Silence for 80 ms and a read error both end the exchange as a
            // failure.
            const std::ptrdiff_t n = line_.Read(chunk, assembler.Wanted(), 80ms);
            if (n <= 0) {
                return failure_;
            }
            assembler.Feed(chunk, static_cast<std::size_t>(n));
        }
        const std::uint8_t count = assembler.Collected();
        // The driver's verdict decides the result: 0 for an accepted reply, 2 for a refused one.
        failure_ = validator_(channel, reply, replyLength, count, 0) ? 0 : 2;
        return failure_;
    }
    std::int32_t GetLastFailure(std::uint8_t) override { return failure_; }
    void SetReplyStatus(std::uint8_t, std::uint8_t) override {}
    std::uint8_t GetLinkState(std::uint8_t) override { return line_.IsOpen() ? 1 : 0; }
    // Ignores channel and mode and uses the default character format. Failing to open the device
    // and failing to set it up both give 3.
    std::int32_t Configure(std::uint8_t, std::int32_t, std::int32_t speed) override {
        if (line_.Open(path_.c_str()) != 0 ||
            line_.Configure(station::CharacterFormat{}, speed) != 0) {
            return 3;
        }
        return 0;
    }
    void SetValidator(std::uint8_t, ReplyValidator validator) override { validator_ = validator; }
    void SetSettingsHandler(std::uint8_t, LineSettingsHandler) override {}

private:
    std::string path_;
    station::SerialLine line_;
    ReplyValidator validator_;
    // One code for the whole object is enough, because the check uses a single channel.
    std::int32_t failure_ = 0;
};

class ConformanceTest : public ::testing::Test {
protected:
    // The simulated line has to run first, since AssignLine needs its device path. The short
    // timeouts keep the cases where no reply comes quick.
    ConformanceTest() : line_(protocol::StartSimulatedLine({})) {
        station::LineOptions options;
        options.responseTimeout = 80ms;
        options.byteTimeout = 30ms;
        serial_ = std::make_unique<SerialDispatcher>(options);
        serial_->AssignLine(kChannel, line_->DevicePath());
    }

    Report Check(PortDispatcher& dispatcher) {
        CheckSetup setup;
        setup.factory = Module().GetVM30();
        setup.dispatcher = &dispatcher;
        setup.line = line_.get();
        setup.channel = kChannel;
        setup.dispenser = 7;
        // Must stay well above the response timeouts of 80 ms, so that the reply arrives only
        // after its request has been given up.
        setup.lateReplyDelay = 250ms;
        return CheckDispatcher(setup);
    }

    // The built module, bound by name once for the whole suite.
    static const test::LoadedModule& Module() {
        // Created on the first call and kept until the program ends, so it outlives each test's
        // fixture and the drivers made during a check.
        static const test::LoadedModule module;
        return module;
    }

    // The number also appears in the expected setup failure text of the last test, as
    // OpenChannel(4).
    static constexpr std::uint8_t kChannel = 4;
    std::unique_ptr<protocol::SimulatedLine> line_;
    std::unique_ptr<SerialDispatcher> serial_;
};

// One line per breach, prefixed with its case name, for use in failure messages; empty when
// nothing was breached.
std::string Breaches(const Report& report) {
    std::string text;
    for (const CaseResult& c : report.cases) {
        for (const std::string& breach : c.breaches) {
            text += c.name + ": " + breach + "\n";
        }
    }
    return text;
}

TEST_F(ConformanceTest, TheSerialDispatcherKeepsTheContract) {
    const Report report = Check(*serial_);
    // Checked first, because a failed setup leaves the list of cases empty and the checks below
    // would say little.
    ASSERT_EQ(report.setupFailure, "");
    EXPECT_EQ(report.cases.size(), 6U);
    EXPECT_TRUE(report.Passed()) << Breaches(report);
    for (const CaseResult& c : report.cases) {
        EXPECT_EQ(c.note, "") << c.name;
    }
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// That is why NeverValidates appears under two names.
struct FlawCase {
    const char* name;
    std::unique_ptr<PortDispatcher> (*make)(SerialDispatcher&);
    const char* caseName;  // the case that must report it
    const char* breach;    // the breach it must report, word for word
};

// Each instantiation is a plain function with the same signature, so the table can hold a pointer
// to it whatever T is.
template <typename T>
std::unique_ptr<PortDispatcher> Make(SerialDispatcher& inner) {
    return std::make_unique<T>(inner);
}

// Each row checks one breach in one case. NeverValidates has two rows because the same flaw shows
// both with a bad checksum and with a good reply.
const FlawCase kFlaws[] = {
    {"NeverValidates", &Make<NeverValidates>, "bad checksum",
     "a reply with a bad checksum was accepted: the validator was not called"},
    {"NeverValidatesGoodReply", &Make<NeverValidates>, "good reply and link state",
     "a good reply was accepted without calling the validator: every reply must be judged by it"},
    {"RaisesWithoutCode", &Make<RaisesWithoutCode>, "silence",
     "a dispenser's silence was accepted: Transfer raised an error and GetLastFailure then "
     "returned 0, so the driver took the failed exchange for a success"},
    {"LinkStateZero", &Make<LinkStateZero>, "good reply and link state",
     "a good reply was refused: GetLinkState returned 0 for a working line, and the validator "
     "refuses every reply with verdict 0xF6 unless the link state is 1"},
    {"IgnoresVerdict", &Make<IgnoresVerdict>, "bad checksum",
     "a reply with a bad checksum was accepted: Transfer returned 0 although the validator "
     "refused the reply with verdict 0xDE: its verdict must be honoured"},
    {"RaisesForeignError", &Make<RaisesForeignError>, "silence",
     "an error outside the vm30::Exception family reached the host (timeout): the driver passes "
     "such errors on uncaught"},
};

class FlawTest : public ConformanceTest, public ::testing::WithParamInterface<FlawCase> {};

TEST_P(FlawTest, IsReportedInPlainWords) {
    const FlawCase& flaw = GetParam();
    // A local object, so it is destroyed before the fixture's SerialDispatcher that it forwards
    // to.
    const std::unique_ptr<PortDispatcher> dispatcher = flaw.make(*serial_);
    const Report report = Check(*dispatcher);
    ASSERT_EQ(report.setupFailure, "");
    EXPECT_FALSE(report.Passed());
    const auto found = std::find_if(report.cases.begin(), report.cases.end(),
                                    [&](const CaseResult& c) { return c.name == flaw.caseName; });
    // Must stop the test here, since the next check dereferences the iterator.
    ASSERT_NE(found, report.cases.end());
    // Looks for the exact text among the case's breaches; a flaw may cause others too, and they do
    // not fail the test.
    EXPECT_NE(std::find(found->breaches.begin(), found->breaches.end(), flaw.breach),
              found->breaches.end())
        << Breaches(report);
}

INSTANTIATE_TEST_SUITE_P(Flaws, FlawTest, ::testing::ValuesIn(kFlaws),
                         [](const auto& flaw) { return std::string(flaw.param.name); });

TEST_F(ConformanceTest, AReplyTooLateForItsRequestIsNotTakenForTheNextOne) {
    // Opens the simulated line's device itself; the fixture's SerialDispatcher is not handed to
    // this check.
    KeepsStaleInput dispatcher(line_->DevicePath());
    const Report report = Check(dispatcher);
    ASSERT_EQ(report.setupFailure, "");
    for (const CaseResult& c : report.cases) {
        // The other cases must be free of breaches, which shows that the stale input is the one
        // mistake found.
        if (c.name != "late reply") {
            EXPECT_TRUE(c.breaches.empty()) << Breaches(report);
            continue;
        }
        ASSERT_EQ(c.breaches.size(), 1U) << Breaches(report);
        // The request with command 0x0F is given up after 80 ms of silence, and its answer comes
        // at 250 ms and waits in the input. The next request, 0x01, reads that answer as its own.
        EXPECT_EQ(c.breaches[0],
                  "the reply handed over for command 0x01 answers command 0x0F: a late reply to "
                  "an earlier request was taken for this one (input waiting before a request is "
                  "sent belongs to no reply)");
    }
}

TEST_F(ConformanceTest, ADispatcherThatCannotOpenItsLineStopsTheCheckWithOneLine) {
    // Replaces the path assigned by the fixture, so the failure appears when OpenChannel reaches
    // Configure.
    serial_->AssignLine(kChannel, "/nonexistent/vm30-line");
    const Report report = Check(*serial_);
    EXPECT_FALSE(report.Passed());
    // The driver passes on the 3 from Configure. The check then ends before its first case, which
    // is why no cases are listed.
    EXPECT_EQ(report.setupFailure,
              "OpenChannel(4) returned 3: Configure(channel, 11, 4800) did not set up the line");
    EXPECT_TRUE(report.cases.empty());
}

}  // namespace
}  // namespace vm30::conformance
