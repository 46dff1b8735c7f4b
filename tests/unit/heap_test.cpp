// No heap memory per exchange: after construction, the frame exchange, its
// callbacks and every operation on a path that raises nothing allocate
// nothing. This binary links the counting allocation functions; each case is prepared (object,
// scripted replies) before the count is taken, and the scripted dispatcher's own work allocates
// nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/LocalDriver.h"
#include "driver/VM30.h"
#include "support/AllocationCounter.h"
#include "support/ScriptedDispatcher.h"

namespace vm30 {
namespace {

using test::ScriptedDispatcher;
using test::Step;
using Bytes = std::vector<std::uint8_t>;

// Outside the test, so that the compiler cannot drop the probe's new and
// delete as a pair nobody observes.
std::unique_ptr<std::uint64_t> gProbe;

// The counter counts: a fixture allocation is seen.
TEST(Heap, TheCounterSeesAnAllocation) {
    // The two readings enclose one make_unique, so they must differ by exactly 1; the release
    // follows the second reading. With a counter that saw nothing, the test of zero allocations
    // below would pass without proving anything.
    const std::uint64_t before = test::ThreadAllocations();
    gProbe = std::make_unique<std::uint64_t>(1);
    const std::uint64_t after = test::ThreadAllocations();
    gProbe.reset();
    EXPECT_EQ(after - before, 1U);
}

// One driver operation with the set-up it needs. All of it is built before counting starts, so
// these vectors and the std::function may allocate.
struct HeapCase {
    const char* name;
    // The driver's first constructor argument. It can change the path an operation takes: SetPrice
    // makes one transfer with 0x01 and two with 0x81.
    std::uint8_t config;
    std::uint8_t linkState;
    // Reply data of each scripted transfer, in order; each reply is judged by
    // the registered validator while the transfer is under way.
    std::vector<Bytes> replies;
    // Runs inside the counted stretch, so anything the function allocates by itself would be
    // charged to the driver.
    std::function<void(internal::LocalDriver&, ScriptedDispatcher&)> run;
    // Compared with the recorded number, so a case that took a shorter path than intended cannot
    // pass unnoticed.
    std::size_t transfers;  // how many the operation makes
};

Bytes Zeros(std::size_t count) { return Bytes(count, 0x00); }

// In the replies, {} scripts nothing, {{}} scripts one reply without data, and {{}, {}} scripts
// two. A case must not script more replies than its operation consumes, since the test requires an
// empty script at the end.
std::vector<HeapCase> Cases() {
    using I = std::int32_t;
    // Shared by the ReadDeliveryPair case and both ReadDelivery cases.
    const Bytes delivery{0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    return {
        {"Exchange",
         0x00,
         1,
         {{}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) {
             std::uint8_t body[5] = {0x07, 0x02, 0x00};
             static_cast<void>(d.Exchange(3, body, 3, 5));
         },
         1},
        {"ExchangeLinkDown",
         0x00,
         0,
         {{}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) {
             // With link state 0 the validator gives the verdict 0xF6, yet Exchange still returns
             // normally, so this path must stay free of allocations too.
             std::uint8_t body[5] = {0x07, 0x02, 0x00};
             static_cast<void>(d.Exchange(3, body, 3, 5));
         },
         1},
        {"ReplyValidatorAndSettingsCallback",
         0x00,
         1,
         {},
         [](internal::LocalDriver& d, ScriptedDispatcher& p) {
             // No reply is scripted, so the validator does not run within this transfer. The
             // exchange is needed all the same: it registers the validator that is called directly
             // below.
             std::uint8_t body[5] = {0x07, 0x02, 0x00};
             static_cast<void>(d.Exchange(3, body, 3, 5));
             const std::uint8_t reply[7] = {0xAA, 0x21, 0x05, 0x02, 0x10, 0x20, 0xA8};
             const std::uint8_t count = 7;
             static_cast<void>(p.validator(3, reply, 0, count, 0));
             // Has to come before the next line, which calls the callback registered here.
             static_cast<void>(d.OpenChannel(3));
             static_cast<void>(p.settingsHandler(3));
         },
         1},
        {"TableOperations",
         0x00,
         1,
         {},
         [](internal::LocalDriver& d, ScriptedDispatcher&) {
             static_cast<void>(d.GetDriverInfo());
             // Channel 4 has a table entry and 40 has none, so the paths inside and outside the
             // table are both counted.
             d.SetLinkStateOf(4, 0);
             d.SetLinkStateOf(40, 0);
             static_cast<void>(d.GetLinkStateOf(4));
             static_cast<void>(d.GetLinkStateOf(40));
             d.IdleCall();
             static_cast<void>(d.ZeroResultCall(1, 2, 3));
             d.IgnoredCall(1, 2, 3, 4);
             I value = 0;
             static_cast<void>(d.GetOption(7, value));
             static_cast<void>(d.GetOption(11, value));
             static_cast<void>(d.OpenChannel(5));
         },
         0},
        {"StopDispenser",
         0x00,
         1,
         {{}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) { d.StopDispenser(2, 7, 0); },
         1},
        {"ReadDeliveryPair",
         0x00,
         1,
         {delivery},
         [](internal::LocalDriver& d, ScriptedDispatcher&) {
             double volume = 0;
             double money = 0;
             d.ReadDeliveryPair(2, 7, volume, money);
         },
         1},
        {"ReadTotals",
         0x00,
         1,
         {Zeros(7), Zeros(6)},
         [](internal::LocalDriver& d, ScriptedDispatcher&) {
             // The two transfers take the scripted replies in order, first 7 data bytes, then 6.
             double first = 0;
             double second = 0;
             d.ReadTotals(2, 7, 3, first, second, 0, 0);
         },
         2},
        {"SetTotal",
         0x00,
         1,
         {{}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) {
             const double value = 1234.5;
             d.SetTotal(2, 7, 1, value, 0, 0, 0);
         },
         1},
        {"ReadDelivery",
         0x02,
         1,
         {delivery},
         [](internal::LocalDriver& d, ScriptedDispatcher&) {
             double money = 0;
             static_cast<void>(d.ReadDelivery(2, 7, money));
         },
         1},
        {"ReadDeliveryLinkDown",
         0x02,
         0,
         {delivery},
         [](internal::LocalDriver& d, ScriptedDispatcher&) {
             // The same reply as in the case above, now judged with link state 0; the verdict 0xF6
             // must not make the operation raise.
             double money = 0;
             static_cast<void>(d.ReadDelivery(2, 7, money));
         },
         1},
        {"GetStateCode",
         0x00,
         1,
         {{0x23, 0x00, 0x00}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) {
             static_cast<void>(d.GetStateCode(2, 7));
         },
         1},
        {"SetPrice",
         0x01,
         1,
         {{}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) { d.SetPrice(2, 7, 4, 1, 0, 12.34); },
         1},
        {"SetPriceWithPriceMode",
         0x81,
         1,
         {{}, {}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) { d.SetPrice(2, 7, 4, 1, 0, 12.34); },
         2},
        {"SelectPriceLevel",
         0x00,
         1,
         {{}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) {
             static_cast<void>(d.SelectPriceLevel(2, 7, 1));
         },
         1},
        {"PresetVolume",
         0x00,
         1,
         {{}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) { d.PresetVolume(2, 7, 0, 0, 950.0); },
         1},
        {"PresetAmount",
         0x02,
         1,
         {{}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) { d.PresetAmount(2, 7, 0, 0, 500.0); },
         1},
        {"StartDispenser",
         0x00,
         1,
         {{}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) {
             static_cast<void>(d.StartDispenser(2, 7, 0));
         },
         1},
        {"StartDispenserEx",
         0x00,
         1,
         {{}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) {
             static_cast<void>(d.StartDispenserEx(2, 7, 1, 1));
         },
         1},
        {"GetState",
         0x00,
         1,
         {{0x84, 0x00, 0x00}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) {
             DispenserState state{};
             d.GetState(2, 40, 0, state);
         },
         1},
        {"StopDispenserEx",
         0x00,
         1,
         {{}},
         [](internal::LocalDriver& d, ScriptedDispatcher&) { d.StopDispenserEx(2, 7, 0, 0xFF); },
         1},
    };
}

TEST(Heap, NoOperationThatRaisesNothingAllocates) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        ScriptedDispatcher port;
        port.linkState = c.linkState;
        internal::LocalDriver driver(c.config, 0, &port);
        for (const auto& data : c.replies) {
            Step step;
            // The replies share one address and command whatever the operation requests; the data
            // is what differs between cases.
            step.reply =
                test::ReplyFrame(test::kScriptedReplyAddress, test::kScriptedReplyCommand, data);
            // Makes the dispatcher call the registered validator within the transfer, so that the
            // validator's allocations fall into the counted stretch.
            step.callValidator = true;
            port.script.push_back(std::move(step));
        }
        // Drops whatever the set-up recorded, so the transfer count and the verdicts below belong
        // to the operation alone.
        port.calls.clear();

        // A flag, because an assertion between the two readings could allocate memory itself. An
        // exception fails the case: the rule under test covers paths that raise nothing, and
        // throwing may take heap memory of its own.
        bool raised = false;
        const std::uint64_t before = test::ThreadAllocations();
        try {
            c.run(driver, port);
        } catch (...) {
            raised = true;
        }
        // Taken before the assertions, whose own allocations would otherwise be counted.
        const std::uint64_t allocations = test::ThreadAllocations() - before;

        ASSERT_FALSE(raised);
        EXPECT_EQ(allocations, 0U);
        // The case did what it is there for.
        EXPECT_EQ(port.TransferCount(), c.transfers);
        // A reply left over would mean that part of the case was not exercised.
        EXPECT_TRUE(port.script.empty());
        for (const std::uint8_t verdict : port.Verdicts()) {
            // The verdict follows the link state: 0x00 for state 1, and 0xF6 for state 0, the
            // other one used here. Cases without a verdict, such as TableOperations, pass through
            // this loop without a check.
            EXPECT_EQ(verdict, c.linkState == 1 ? 0x00 : 0xF6);
        }
    }
}

}  // namespace
}  // namespace vm30
