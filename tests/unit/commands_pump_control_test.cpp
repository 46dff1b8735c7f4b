// Start, stop and state request, and the three operations that forward to
// them through the object's own table.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "support/CommandRig.h"

namespace vm30::test {
namespace {

using Call = void (*)(TVM30&);

// The two ends of the 32-bit range are used as dispenser numbers below, so the range check is
// tried at the extremes as well as one step outside its limits.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Sets every byte of the record's storage to one value, so that a later byte comparison shows
// exactly which bytes a call wrote.
DispenserState Filled(std::uint8_t byte) {
    DispenserState state{};
    // A byte pointer may legally alias an object of another type, which lets the loop fill the
    // storage without knowing the fields.
    auto* raw = reinterpret_cast<std::uint8_t*>(&state);
    for (std::size_t i = 0; i < sizeof state; ++i) {
        raw[i] = byte;
    }
    return state;
}

// Copies the whole storage of the record, so two records are compared byte for byte and a stray
// write outside the expected positions shows up.
Bytes RawBytes(const DispenserState& state) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&state);
    return {raw, raw + sizeof state};
}

// In the spelled-out frames the last byte brings the sum of the bytes after 0xAA to zero modulo
// 256. For start 7 that sum is 0x07 + 0x02 + 0x00 = 0x09, and 0x100 - 0x09 = 0xF7.
TEST(PumpControl, RequestFramesAndReplyLengths) {
    struct Case {
        const char* name;
        Call call;
        // Holds the channel, the complete frame and the reply length. A reply without data bytes
        // takes 5 bytes; the state reply carries three data bytes, hence 8.
        Sent expected;
    };
    // The forwarding operations must give the same frame as the ones they forward to, and the odd
    // extra arguments (-5, 99, 0xFF) must leave no trace in it. Dispenser numbers go out as packed
    // decimal, so 32 becomes 0x32 and 19 becomes 0x19.
    const Case cases[] = {
        {"start 7",
         [](TVM30& d) { EXPECT_EQ(d.StartDispenserEx(2, 7, 0, 0), 0); },
         {2, {0xAA, 0x07, 0x02, 0x00, 0xF7}, 5}},
        {"StartDispenser 7",
         [](TVM30& d) { EXPECT_EQ(d.StartDispenser(2, 7, -5), 0); },
         {2, {0xAA, 0x07, 0x02, 0x00, 0xF7}, 5}},
        {"stop 7",
         [](TVM30& d) { d.StopDispenser(2, 7, 0); },
         {2, {0xAA, 0x07, 0x03, 0x00, 0xF6}, 5}},
        {"StopDispenserEx 7",
         [](TVM30& d) { d.StopDispenserEx(2, 7, 99, 0xFF); },
         {2, {0xAA, 0x07, 0x03, 0x00, 0xF6}, 5}},
        {"state 7",
         [](TVM30& d) {
             // GetState needs a record to write to, but this table only looks at the request, so
             // the contents are dropped.
             DispenserState s{};
             d.GetState(2, 7, 0, s);
         },
         {2, {0xAA, 0x07, 0x0F, 0x00, 0xEA}, 8}},
        {"GetStateCode 7",
         [](TVM30& d) { static_cast<void>(d.GetStateCode(2, 7)); },
         {2, {0xAA, 0x07, 0x0F, 0x00, 0xEA}, 8}},
        {"start 32 on channel 20",
         [](TVM30& d) { d.StartDispenserEx(20, 32, 0, 0); },
         {20, RequestFrame({0x32, 0x02, 0x00}), 5}},
        {"start 1 on channel 1",
         [](TVM30& d) { d.StartDispenserEx(1, 1, 0, 0); },
         {1, RequestFrame({0x01, 0x02, 0x00}), 5}},
        {"stop 10",
         [](TVM30& d) { d.StopDispenser(3, 10, 0); },
         {3, RequestFrame({0x10, 0x03, 0x00}), 5}},
        {"stop 19",
         [](TVM30& d) { d.StopDispenser(3, 19, 0); },
         {3, RequestFrame({0x19, 0x03, 0x00}), 5}},
        // The state request uses the low byte of the number, unchecked.
        {"state 40",
         [](TVM30& d) {
             // 40 lies above the limit of 32 that start and stop enforce, yet it is encoded as
             // usual: four tens and no units give 0x40.
             DispenserState s{};
             d.GetState(2, 40, 0, s);
         },
         {2, RequestFrame({0x40, 0x0F, 0x00}), 8}},
        {"state 100",
         [](TVM30& d) {
             // Ten tens fill the high nibble with 0xA, so 100 becomes 0xA0 and is no longer a
             // decimal digit pair.
             DispenserState s{};
             d.GetState(2, 100, 0, s);
         },
         {2, RequestFrame({0xA0, 0x0F, 0x00}), 8}},
        {"state 255",
         [](TVM30& d) {
             // 25 tens and 5 units give 25 * 16 + 5 = 405 = 0x195, of which the low byte 0x95 is
             // sent.
             DispenserState s{};
             d.GetState(2, 255, 0, s);
         },
         {2, RequestFrame({0x95, 0x0F, 0x00}), 8}},
        {"state 0",
         [](TVM30& d) { static_cast<void>(d.GetStateCode(2, 0)); },
         {2, RequestFrame({0x00, 0x0F, 0x00}), 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row starts with an empty transfer list and a fresh driver, so rows
        // cannot influence one another.
        Rig rig;
        c.call(rig.driver);
        // Comparing the whole list with a one-element vector also proves that no second request
        // went out.
        EXPECT_EQ(rig.Transfers(), std::vector<Sent>{c.expected});
    }
}

// Start and stop check the dispenser number, then the channel; nothing is
// sent and no driver state changes when either is out of range.
TEST(PumpControl, ArgumentChecksComeFirstAndInOrder) {
    struct Case {
        const char* name;
        // Both numbers stay 32 bits wide up to the driver. Narrowed to a byte here, channel 258
        // would arrive as the valid channel 2 and the check would not be tested.
        void (*call)(TVM30&, std::int32_t channel, std::int32_t dispenser);
    };
    const Case ops[] = {
        {"StartDispenserEx",
         [](TVM30& d, std::int32_t ch, std::int32_t n) { d.StartDispenserEx(ch, n, 0, 0); }},
        {"StartDispenser",
         [](TVM30& d, std::int32_t ch, std::int32_t n) { d.StartDispenser(ch, n, 0); }},
        {"StopDispenser",
         [](TVM30& d, std::int32_t ch, std::int32_t n) { d.StopDispenser(ch, n, 0); }},
        {"StopDispenserEx",
         [](TVM30& d, std::int32_t ch, std::int32_t n) { d.StopDispenserEx(ch, n, 0, 0); }},
    };
    struct Args {
        std::int32_t channel;
        std::int32_t dispenser;
        // Being a reference, this needs a message string that outlives the table.
        const std::string& message;
    };
    // 33 and 21 are one past the highest accepted numbers, 32 and 20. The rows with both arguments
    // wrong, (0, 33) and (21, 0), fix the order: they must report the dispenser, not the channel.
    const Args args[] = {
        {2, 33, msg::kBadDispenser},    {2, 0, msg::kBadDispenser},
        {2, -1, msg::kBadDispenser},    {2, kMin, msg::kBadDispenser},
        {2, kMax, msg::kBadDispenser},  {0, 33, msg::kBadDispenser},  // dispenser first
        {21, 0, msg::kBadDispenser},    {0, 7, msg::kBadChannel},
        {21, 7, msg::kBadChannel},      {-1, 1, msg::kBadChannel},
        {256 + 2, 7, msg::kBadChannel},  // not taken modulo 256
    };
    for (const auto& op : ops) {
        for (const auto& a : args) {
            SCOPED_TRACE(::testing::Message()
                         << op.name << " channel " << a.channel << " dispenser " << a.dispenser);
            Rig rig;
            // Taken before the call, since the comparison afterwards needs the state of the
            // untouched driver.
            const DriverSnapshot before(rig.driver);
            EXPECT_EQ(Capture([&] { op.call(rig.driver, a.channel, a.dispenser); }),
                      Raises(a.message));
            // Stricter than an empty transfer list: registering a callback or asking for the link
            // state would also count as a call here.
            EXPECT_TRUE(rig.port.calls.empty());
            EXPECT_TRUE(DriverSnapshot(rig.driver) == before);
        }
    }
}

// The state request checks only the channel, before anything else.
TEST(PumpControl, StateRequestChecksOnlyTheChannel) {
    // Byte-sized fields match the parameters of GetState, so a number outside 0 to 255 cannot
    // occur in this table.
    struct Case {
        std::uint8_t channel;
        std::uint8_t dispenser;
    };
    // Dispensers 200 and 0 would be refused by start and stop. Here the channel message must still
    // appear, because the dispenser number is not examined.
    for (const Case c : {Case{0, 7}, Case{21, 7}, Case{255, 200}, Case{0, 0}}) {
        SCOPED_TRACE(::testing::Message() << "channel " << int{c.channel});
        Rig rig;
        // A successful request clears some bytes to zero, so a fill of 0xFF makes even such a
        // write visible.
        DispenserState state = Filled(0xFF);
        EXPECT_EQ(Capture([&] { rig.driver.GetState(c.channel, c.dispenser, 0, state); }),
                  Raises(msg::kBadChannel));
        // The channel check has to come before the first write to the caller's record.
        EXPECT_EQ(RawBytes(state), RawBytes(Filled(0xFF)));
        EXPECT_EQ(Capture([&] { static_cast<void>(rig.driver.GetStateCode(c.channel, 7)); }),
                  Raises(msg::kBadChannel));
        EXPECT_TRUE(rig.port.calls.empty());
    }
}

// A failed exchange raises ESerialIO once, after exactly one request.
TEST(PumpControl, FailedExchangeRaisesSerialErrorWithoutRetry) {
    struct Case {
        const char* name;
        Call call;
        const std::string& message;
    };
    // A forwarding operation reports the message of the operation it forwards to, so start and
    // stop each share one message between two rows.
    const Case ops[] = {
        {"StartDispenserEx", [](TVM30& d) { d.StartDispenserEx(2, 7, 0, 0); }, msg::kCantStart},
        {"StartDispenser", [](TVM30& d) { d.StartDispenser(2, 7, 0); }, msg::kCantStart},
        {"StopDispenser", [](TVM30& d) { d.StopDispenser(2, 7, 0); }, msg::kCantStop},
        {"StopDispenserEx", [](TVM30& d) { d.StopDispenserEx(2, 7, 0, 0); }, msg::kCantStop},
        {"GetStateCode", [](TVM30& d) { static_cast<void>(d.GetStateCode(2, 7)); },
         msg::kCantGetState},
    };
    for (const auto& op : ops) {
        // The dispatcher can fail by returning a nonzero code or by raising. Both must reach the
        // caller as the same ESerialIO.
        for (const bool raising : {false, true}) {
            // Any nonzero result means failure, negative ones included, and the expected message
            // does not vary with the code.
            for (const std::int32_t code : {1, 5, -1}) {
                SCOPED_TRACE(::testing::Message()
                             << op.name << (raising ? " raised " : " code ") << code);
                Rig rig;
                if (raising) {
                    rig.FailByRaising(code);
                } else {
                    rig.FailWithCode(code);
                }
                EXPECT_EQ(Capture([&] { op.call(rig.driver); }), SerialIO(op.message));
                // A retry after the failure would show up as a second transfer.
                EXPECT_EQ(rig.Transfers().size(), 1U);
            }
        }
    }
}

// An exchange that fails leaves the record as it was. This differs from one that succeeds with a
// link state other than 1, where the status is cleared to zero.
TEST(PumpControl, FailedStateRequestLeavesTheRecordUnwritten) {
    for (const bool raising : {false, true}) {
        SCOPED_TRACE(raising ? "raised" : "code");
        Rig rig;
        if (raising) {
            rig.FailByRaising();
        } else {
            rig.FailWithCode(3);
        }
        DispenserState state = Filled(0xFF);
        EXPECT_EQ(Capture([&] { rig.driver.GetState(2, 7, 0, state); }),
                  SerialIO(msg::kCantGetState));
        // Bytes 0 and 1 would already be zero if the driver cleared the status before knowing the
        // result of the exchange.
        EXPECT_EQ(RawBytes(state), RawBytes(Filled(0xFF)));
        EXPECT_EQ(rig.Transfers().size(), 1U);
    }
}

// Start and stop succeed on a zero result whatever the link state.
TEST(PumpControl, StartAndStopIgnoreReplyAndLinkState) {
    // Kept as int so that the trace prints a number; a byte type would be streamed as a character.
    for (const int link : {0, 1, 2}) {
        SCOPED_TRACE(::testing::Message() << "link state " << link);
        Rig rig;
        rig.port.linkState = static_cast<std::uint8_t>(link);
        // The inner check covers the return value, the outer one that nothing was raised.
        EXPECT_EQ(Capture([&] { EXPECT_EQ(rig.driver.StartDispenserEx(2, 7, 0, 0), 0); }), Ok());
        EXPECT_EQ(Capture([&] { rig.driver.StopDispenser(2, 7, 0); }), Ok());
        // The result ignores the link state, but the driver still stores it. A fresh driver holds
        // 1, so the rounds with 0 and 2 prove the update.
        EXPECT_EQ(rig.driver.GetLinkStateOf(2), link);
    }
}

// In the low three bits 3 and 4 change places while the upper five bits stay. 0x23 ends in 3, so
// it becomes 0x24; 0x84 ends in 4 and becomes 0x83.
TEST(PumpControl, StatusRemapping) {
    struct Case {
        std::uint8_t received;
        std::uint8_t status;
        // Equals the low three bits after the exchange of 3 and 4: status 0x24 gives pump 4.
        std::uint8_t pump;
    };
    const Case cases[] = {
        {0x23, 0x24, 4},
        {0x84, 0x83, 3},
        {0x05, 0x05, 5},
        {0xF8, 0xF8, 0},
        // Every value of the low three bits, under fixed upper bits.
        {0xA8, 0xA8, 0},
        {0xA9, 0xA9, 1},
        {0xAA, 0xAA, 2},
        {0xAB, 0xAC, 4},
        {0xAC, 0xAB, 3},
        {0xAD, 0xAD, 5},
        {0xAE, 0xAE, 6},
        {0xAF, 0xAF, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "status 0x" << std::hex << int{c.received});
        Rig rig;
        // Only data byte 0 is the status; the other two must not matter.
        rig.ReplyWith({c.received, 0x5A, 0xC3});
        DispenserState state = Filled(0xFF);
        rig.driver.GetState(2, 7, 0, state);
        // Starting from the fill and changing four bytes states the full rule. Bytes 1 and 15 must
        // be cleared along with the values beside them, not left at 0xFF.
        Bytes expected = RawBytes(Filled(0xFF));
        expected[0] = c.status;
        expected[1] = 0;
        expected[14] = c.pump;
        expected[15] = 0;
        EXPECT_EQ(RawBytes(state), expected);  // bytes 2..13 untouched

        // GetStateCode sends a request of its own and so needs another reply. The last two data
        // bytes differ from the first round, yet the status must be the same.
        rig.ReplyWith({c.received, 0x00, 0x00});
        EXPECT_EQ(rig.driver.GetStateCode(2, 7), c.status);
    }
}

// The reply is decoded only when the channel's link state is 1 after the
// command's own exchange; what it was before does not matter.
TEST(PumpControl, StateDecodedOnlyWhenLinkStateIsOneAfterTheExchange) {
    struct Case {
        std::uint8_t before;  // set by the host
        std::uint8_t after;   // reported by the dispatcher
        bool decoded;
    };
    // Before and after disagree in each row about being 1, so a driver that looked at the older
    // value would fail every one of them.
    for (const Case c : {Case{1, 0, false}, Case{1, 2, false}, Case{1, 255, false},
                         Case{0, 1, true}, Case{7, 1, true}}) {
        SCOPED_TRACE(::testing::Message()
                     << "before " << int{c.before} << " after " << int{c.after});
        Rig rig;
        rig.driver.SetLinkStateOf(2, c.before);
        rig.driver.SetLinkStateOf(3, 0);  // another channel's state is irrelevant
        // The second argument is the link state that the dispatcher reports after this exchange.
        rig.ReplyWith({0x23, 0x00, 0x00}, c.after);
        DispenserState state = Filled(0xFF);
        rig.driver.GetState(2, 7, 0, state);
        Bytes expected = RawBytes(Filled(0xFF));
        // Without decoding, the status is written as zero, whereas bytes 14 and 15 keep the fill.
        // Callers therefore cannot take an unchanged pump value for a fresh one.
        expected[0] = c.decoded ? 0x24 : 0x00;
        expected[1] = 0;
        if (c.decoded) {
            expected[14] = 4;
            expected[15] = 0;
        }
        EXPECT_EQ(RawBytes(state), expected);
        // The reported value replaces the one the host had set.
        EXPECT_EQ(rig.driver.GetLinkStateOf(2), c.after);

        // No link state is given here; the expected result relies on the one from the previous
        // reply staying in force.
        rig.ReplyWith({0x23, 0x00, 0x00});
        EXPECT_EQ(rig.driver.GetStateCode(2, 7), c.decoded ? 0x24 : 0x00);
    }
}

// A host's class that replaces the three basic operations: the forwarding
// operations must reach the replacements through the table.
class Replacing final : public internal::LocalDriver {
public:
    using LocalDriver::LocalDriver;

    // One recorded call. Operations with fewer numeric arguments store 0 as the fourth value.
    struct Args {
        std::int32_t channel;
        std::int32_t dispenser;
        std::int32_t third;
        std::int32_t fourth;
        // Lets whole vectors of recorded calls be compared at once.
        friend bool operator==(const Args&, const Args&) = default;
        // GoogleTest finds this by argument-dependent lookup and uses it to print the arguments
        // when a comparison fails.
        friend void PrintTo(const Args& a, std::ostream* os) {
            *os << '(' << a.channel << ", " << a.dispenser << ", " << a.third << ", " << a.fourth
                << ')';
        }
    };
    std::vector<Args> starts;
    std::vector<Args> stops;
    std::vector<Args> states;
    bool raise = false;
    bool writeStatus = true;

    // Returns 42 because the driver's own start returns 0 on success, so the result shows which of
    // the two ran. The call is recorded before a possible throw and thus counts even when it
    // fails.
    std::int32_t StartDispenserEx(std::int32_t channel, std::int32_t dispenser, std::int32_t third,
                                  std::int32_t fourth) override {
        starts.push_back({channel, dispenser, third, fourth});
        if (raise) {
            throw ESerialIO("replaced start");
        }
        return 42;
    }
    void StopDispenser(std::int32_t channel, std::int32_t dispenser, std::int32_t third) override {
        stops.push_back({channel, dispenser, third, 0});
        if (raise) {
            // Throws the plain Exception, unlike the other two, so that a forwarder turning errors
            // into ESerialIO would be noticed.
            throw Exception("replaced stop");
        }
    }
    void GetState(std::uint8_t channel, std::uint8_t dispenser, std::int32_t third,
                  DispenserState& state) override {
        states.push_back({channel, dispenser, third, 0});
        if (raise) {
            throw ESerialIO("replaced state");
        }
        if (writeStatus) {
            state.StatusByte = 0x5A;
        }
    }
};

TEST(PumpControl, ForwardingGoesThroughTheObjectsOwnTable) {
    // Declared before the driver that points to it, so it is destroyed after it.
    ScriptedDispatcher port;
    Replacing replacing(0x00, 0, &port);
    // Calls through the base reference reach the replacements only by virtual dispatch.
    TVM30& driver = replacing;

    EXPECT_EQ(driver.StartDispenser(3, 7, 99), 42);
    // The caller's third argument, 99, is dropped; the forwarder passes 1 and 1 instead.
    EXPECT_EQ(replacing.starts, (std::vector<Replacing::Args>{{3, 7, 1, 1}}));

    driver.StopDispenserEx(3, 7, 1234, 0xAB);
    // Here the third argument, 1234, is dropped and the fourth, 0xAB, takes its place.
    EXPECT_EQ(replacing.stops, (std::vector<Replacing::Args>{{3, 7, 0xAB, 0}}));

    EXPECT_EQ(driver.GetStateCode(3, 7), 0x5A);
    // GetStateCode supplies 1 as the third argument itself and returns the status byte the
    // replacement wrote.
    EXPECT_EQ(replacing.states, (std::vector<Replacing::Args>{{3, 7, 1, 0}}));

    // GetStateCode's own record starts zeroed: a replacement that writes
    // nothing yields status 0, never leftover stack bytes.
    replacing.writeStatus = false;
    EXPECT_EQ(driver.GetStateCode(3, 7), 0);

    // Out-of-range arguments are the replacement's business.
    EXPECT_EQ(driver.StartDispenser(0, 99, 0), 42);

    EXPECT_TRUE(port.calls.empty());  // the driver's own commands never ran
}

TEST(PumpControl, ForwardingPassesErrorsOnUnchanged) {
    ScriptedDispatcher port;
    Replacing replacing(0x00, 0, &port);
    replacing.raise = true;
    TVM30& driver = replacing;
    // The replacement's text must survive; the driver's own start message would mean that the
    // error was caught and rewritten.
    EXPECT_EQ(Capture([&] { driver.StartDispenser(3, 7, 0); }), SerialIO("replaced start"));
    EXPECT_EQ(Capture([&] { driver.StopDispenserEx(3, 7, 0, 0); }), Raises("replaced stop"));
    EXPECT_EQ(Capture([&] { static_cast<void>(driver.GetStateCode(3, 7)); }),
              SerialIO("replaced state"));
    // Three forwarders with one recorded call each: none of them tries again after an error.
    EXPECT_EQ(replacing.starts.size() + replacing.stops.size() + replacing.states.size(), 3U);
}

}  // namespace
}  // namespace vm30::test
