// vm30c's own side: modules, dispatchers and drivers and their lifetimes,
// null pointers, the operations that need no dispenser, the names of the
// status codes, the serial dispatcher's options.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "capi_fixture.h"

namespace vm30::capitest {
namespace {

// Exercises the C interface where no dispenser's answer decides the outcome: loading modules,
// creating and releasing handles, refusing bad arguments, and translating codes to text. Tests
// either build their own handles or run on the shared fixture, whose driver sends into line_, a C
// dispatcher that records transfers, the last frame and the last verdict. Errors of calls that
// take no driver are read through LastError(nullptr), those of a driver's calls through that
// driver. A driver has to be destroyed before its dispatcher and module, because both refuse to go
// while a driver uses them.
TEST(Module, APathThatDoesNotLoadIsArgument) {
    vm30c_module* module = nullptr;
    ASSERT_EQ(vm30c_open_module("/nonexistent/libVM30.so", &module), VM30C_E_ARGUMENT);
    EXPECT_EQ(module, nullptr);
    EXPECT_NE(std::string(LastError(nullptr).message_utf8).find("cannot load the module"),
              std::string::npos);
}

TEST(Module, ALibraryWithoutGetVM30IsArgument) {
    vm30c_module* module = nullptr;
    // This path does load, so the refusal comes from looking up the export and not from loading,
    // which the message tells apart from the case above.
    ASSERT_EQ(vm30c_open_module(VM30C_LIBRARY_PATH, &module), VM30C_E_ARGUMENT);
    EXPECT_NE(std::string(LastError(nullptr).message_utf8).find("has no GetVM30 export"),
              std::string::npos);
}

TEST(Module, AModuleThatMakesNoObjectIsInternal) {
    vm30c_module* module = nullptr;
    // Opening succeeds because the library has the export that opening looks for; the failure
    // shows up when vm30c_create asks it for an object.
    ASSERT_EQ(vm30c_open_module(VM30_NULL_MODULE_PATH, &module), VM30C_OK);
    c_dispatcher line;
    c_dispatcher_init(&line);
    const vm30c_dispatcher_ops ops = c_dispatcher_ops(&line);
    vm30c_dispatcher* dispatcher = nullptr;
    ASSERT_EQ(vm30c_host_dispatcher(&ops, &dispatcher), VM30C_OK);
    vm30c_driver* driver = nullptr;
    ASSERT_EQ(vm30c_create(module, 0x49, 0, dispatcher, &driver), VM30C_E_INTERNAL);
    EXPECT_EQ(driver, nullptr);
    // No driver handle exists after the failed create, so its error is found under the null
    // driver.
    EXPECT_STREQ(LastError(nullptr).message_utf8, "the module made no driver object");
    // Nothing was left holding the module or the dispatcher.
    EXPECT_EQ(vm30c_destroy_dispatcher(dispatcher), VM30C_OK);
    EXPECT_EQ(vm30c_close_module(module), VM30C_OK);
}

// Both refusals must leave the handles usable: TearDown destroys the driver and then expects the
// same dispatcher and module to be released with VM30C_OK.
TEST_F(CDriverTest, ObjectsInUseAreNotDestroyed) {
    ASSERT_EQ(vm30c_destroy_dispatcher(dispatcher_), VM30C_E_ARGUMENT);
    EXPECT_STREQ(LastError(nullptr).message_utf8, "the dispatcher is still used by 1 driver(s)");
    ASSERT_EQ(vm30c_close_module(module_), VM30C_E_ARGUMENT);
    EXPECT_STREQ(LastError(nullptr).message_utf8, "the module is still used by 1 driver(s)");
}

TEST(HostDispatcher, EveryOperationMustBeGiven) {
    c_dispatcher line;
    c_dispatcher_init(&line);
    vm30c_dispatcher_ops ops = c_dispatcher_ops(&line);
    // One entry is cleared in an otherwise complete table, so the refusal can be traced to it and
    // the message has to name it.
    ops.configure = nullptr;
    vm30c_dispatcher* dispatcher = nullptr;
    ASSERT_EQ(vm30c_host_dispatcher(&ops, &dispatcher), VM30C_E_ARGUMENT);
    EXPECT_STREQ(LastError(nullptr).message_utf8, "the dispatcher operation configure is null");
}

// One call with a single null pointer, and the text naming the parameter that was null. The case
// called "driver" is special: IsArgumentAndSendsNothing picks the place to read the error from by
// that name.
struct NullCase {
    const char* name;
    std::function<vm30c_status(vm30c_driver*)> call;
    const char* message;
};

// Valid targets for the out-parameters a case is not about, so that one null is left to refuse. At
// namespace scope they can be used by the lambdas without a capture.
double d1 = 0;
std::int32_t i1 = 0;
std::uint8_t b1 = 0;

// Channel, dispenser and nozzle numbers are 1 throughout, which is in range, so a range check
// cannot be what refuses the call.
const NullCase kNulls[] = {
    {"driver", [](vm30c_driver*) { return vm30c_idle_call(nullptr); }, "driver is null"},
    {"volume", [](vm30c_driver* d) { return vm30c_read_delivery(d, 1, 1, nullptr, &d1); },
     "volume is null"},
    {"money", [](vm30c_driver* d) { return vm30c_read_delivery_pair(d, 1, 1, &d1, nullptr); },
     "money is null"},
    {"totals", [](vm30c_driver* d) { return vm30c_read_totals(d, 1, 1, 1, &d1, nullptr); },
     "money_total is null"},
    {"state", [](vm30c_driver* d) { return vm30c_get_state(d, 1, 1, nullptr); }, "state is null"},
    {"code", [](vm30c_driver* d) { return vm30c_get_state_code(d, 1, 1, nullptr); },
     "status_byte is null"},
    {"link", [](vm30c_driver* d) { return vm30c_get_link_state_of(d, 1, nullptr); },
     "state is null"},
    {"start", [](vm30c_driver* d) { return vm30c_start_dispenser(d, 1, 1, nullptr); },
     "result is null"},
    {"start_ex", [](vm30c_driver* d) { return vm30c_start_dispenser_ex(d, 1, 1, nullptr); },
     "result is null"},
    {"level", [](vm30c_driver* d) { return vm30c_select_price_level(d, 1, 1, 0, nullptr); },
     "result is null"},
    {"open", [](vm30c_driver* d) { return vm30c_open_channel(d, 1, nullptr); }, "result is null"},
    {"zero", [](vm30c_driver* d) { return vm30c_zero_result_call(d, nullptr); }, "result is null"},
    {"option", [](vm30c_driver* d) { return vm30c_get_option(d, 1, &i1, nullptr); },
     "known is null"},
    {"scales", [](vm30c_driver* d) { return vm30c_get_scales(d, nullptr, &i1, &b1); },
     "price_scale is null"},
};

class NullPointer : public CDriverTest, public ::testing::WithParamInterface<NullCase> {};

// Refused before the driver is called: nothing goes out on the line.
TEST_P(NullPointer, IsArgumentAndSendsNothing) {
    ASSERT_EQ(GetParam().call(driver_), VM30C_E_ARGUMENT);
    // With a null driver the error is kept under the null driver; in the other cases it is kept
    // under driver_. Renaming the "driver" case would make this look in the wrong place.
    const bool hasDriver = std::string(GetParam().name) != "driver";
    EXPECT_STREQ(LastError(hasDriver ? driver_ : nullptr).message_utf8, GetParam().message);
    EXPECT_EQ(line_.transfers, 0U);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Everywhere, NullPointer, ::testing::ValuesIn(kNulls),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(CDriverTest, IdentificationInBothEncodings) {
    const char* cp1251 = nullptr;
    const char* utf8 = nullptr;
    ASSERT_EQ(vm30c_get_driver_info(driver_, &cp1251, &utf8), VM30C_OK);
    EXPECT_STREQ(utf8, "v2.0#Протокол колонки LORK");
    // One byte per character in Windows-1251: 5 for "v2.0#", 8 and 7 for the two Cyrillic words, 4
    // for "LORK" and 2 spaces make 26. The UTF-8 text needs two bytes for each of the 15 Cyrillic
    // letters, so 41.
    ASSERT_EQ(std::strlen(cp1251), 26U);
    EXPECT_STREQ(cp1251, "v2.0#\xCF\xF0\xEE\xF2\xEE\xEA\xEE\xEB \xEA\xEE\xEB\xEE\xED\xEA\xE8 LORK");
}

TEST_F(CDriverTest, OptionsAnswerFromTheTableAndLeaveUnknownOnesAlone) {
    // Option 1 is known with the value 0, which shows that a zero value does not mean unknown. The
    // options 0, 11 and -1 are unknown, and their -5 is the value preset below, left in place.
    const struct {
        std::int32_t option;
        std::uint8_t known;
        std::int32_t value;
    } cases[] = {{3, 1, 1},  {7, 1, 200}, {9, 1, 9999}, {1, 1, 0},
                 {0, 0, -5}, {11, 0, -5}, {-1, 0, -5}};
    for (const auto& c : cases) {
        std::int32_t value = -5;
        // Neither 0 nor 1, so a call that failed to write the flag would be noticed for known and
        // unknown options alike.
        std::uint8_t known = 7;
        ASSERT_EQ(vm30c_get_option(driver_, c.option, &value, &known), VM30C_OK);
        EXPECT_EQ(known, c.known) << "option " << c.option;
        EXPECT_EQ(value, c.value) << "option " << c.option;
    }
}

TEST_F(CDriverTest, LinkStatesAreStoredPerChannel) {
    // Channel 4 is read before channel 5 is changed, so the test compares it with itself and
    // assumes no particular initial state.
    std::uint8_t before = 9;
    ASSERT_EQ(vm30c_get_link_state_of(driver_, 4, &before), VM30C_OK);
    ASSERT_EQ(vm30c_set_link_state_of(driver_, 5, 7), VM30C_OK);
    std::uint8_t state = 0;
    ASSERT_EQ(vm30c_get_link_state_of(driver_, 5, &state), VM30C_OK);
    EXPECT_EQ(state, 7);
    ASSERT_EQ(vm30c_get_link_state_of(driver_, 4, &state), VM30C_OK);
    EXPECT_EQ(state, before);
    // An exchange stores the dispatcher's report, even one that fails
    // because the validator does not judge replies on a line not up.
    line_.link_state = 2;
    ASSERT_EQ(vm30c_stop_dispenser(driver_, 5, 1), VM30C_E_SERIAL_IO);
    EXPECT_EQ(line_.last_verdict, 0xF6);
    // The 7 stored by hand above has been replaced by the 2 the dispatcher reported, although the
    // stop itself returned an error.
    ASSERT_EQ(vm30c_get_link_state_of(driver_, 5, &state), VM30C_OK);
    EXPECT_EQ(state, 2);
}

TEST_F(CDriverTest, TheEmptyPositionsDoNothing) {
    // Starts at 9 so that the 0 expected below proves the call wrote it.
    std::int32_t result = 9;
    EXPECT_EQ(vm30c_zero_result_call(driver_, &result), VM30C_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(vm30c_idle_call(driver_), VM30C_OK);
    EXPECT_EQ(vm30c_ignored_call(driver_), VM30C_OK);
    EXPECT_EQ(line_.transfers, 0U);
}

TEST_F(CDriverTest, StateLeavesTheBytesTheDriverDoesNotWrite) {
    vm30c_dispenser_state state;
    // The pattern makes untouched bytes recognisable: the fields the driver writes turn to 0, and
    // those in unused must still read 0x5A.
    std::memset(&state, 0x5A, sizeof state);
    ASSERT_EQ(vm30c_get_state(driver_, 2, 7, &state), VM30C_OK);
    EXPECT_EQ(state.status_byte, 0);
    EXPECT_EQ(state.reserved1, 0);
    EXPECT_EQ(state.pump_state, 0);
    for (const std::uint8_t byte : state.unused) {
        EXPECT_EQ(byte, 0x5A);
    }
    // AA 07 0F 00 checksum: the state request of dispenser 7.
    ASSERT_EQ(line_.last_frame_length, 5);
    // Index 2 is the third byte, after AA and the dispenser number 07. The length is asserted
    // first, so the byte belongs to a complete frame.
    EXPECT_EQ(line_.last_frame[2], 0x0F);
}

// The expected scales belong to the fixture's kConfig, 0x49; another configuration byte there
// would need other numbers here.
TEST_F(CDriverTest, ScalesComeFromTheConfigurationByte) {
    std::uint16_t price = 0;
    std::int32_t amount = 0;
    std::uint8_t mode = 9;
    ASSERT_EQ(vm30c_get_scales(driver_, &price, &amount, &mode), VM30C_OK);
    EXPECT_EQ(price, 10);
    EXPECT_EQ(amount, 100);
    EXPECT_EQ(mode, 0);
}

TEST(Names, EveryStatusHasItsNameAndValue) {
    // The values are the binary interface: the Python package and the C#
    // sample carry them as plain numbers.
    struct StatusCase {
        vm30c_status status;
        std::int32_t value;
        const char* name;
    };
    const StatusCase names[] = {
        {VM30C_OK, 0, "VM30C_OK"},
        {VM30C_E_ARGUMENT, 1, "VM30C_E_ARGUMENT"},
        {VM30C_E_SERIAL_IO, 2, "VM30C_E_SERIAL_IO"},
        {VM30C_E_CONVERT, 3, "VM30C_E_CONVERT"},
        {VM30C_E_ABSTRACT, 4, "VM30C_E_ABSTRACT"},
        {VM30C_E_HOST, 5, "VM30C_E_HOST"},
        {VM30C_E_INTERNAL, 6, "VM30C_E_INTERNAL"},
        {7, 7, "unknown status"},
        {-1, -1, "unknown status"},
        {77, 77, "unknown status"},
    };
    for (const auto& [status, value, name] : names) {
        EXPECT_EQ(status, value) << name;
        EXPECT_STREQ(vm30c_status_name(status), name) << value;
    }
    static_assert(sizeof(vm30c_status) == 4);
    const std::pair<std::int32_t, const char*> failures[] = {
        {VM30C_FAILURE_NO_REPLY, "no reply within the response timeout"},
        {VM30C_FAILURE_WRONG_LENGTH,
         "reply of another length than the one asked for (a late or stray reply)"},
        {VM30C_FAILURE_FOREIGN_REPLY,
         "replies only from other addresses (set reply-address off if this line's dispensers do "
         "not repeat their address)"},
        {VM30C_FAILURE_LINE_IN_USE, "line in use by another program"},
        {VM30C_FAILURE_CANCELLED, "exchange cancelled"},
        {VM30C_FAILURE_REJECTED_BASE + 0xDE, "reply rejected by the validator"},
        {VM30C_FAILURE_REJECTED_WITHOUT_VERDICT, "reply rejected by the validator"},
        {14, "unknown failure code"},
    };
    for (const auto& [failure, text] : failures) {
        EXPECT_STREQ(vm30c_failure_text(failure), text) << failure;
    }
}

TEST(LastError, NeedsSomewhereToWrite) {
    // This call fails because it has nowhere to write, and that failure is itself recorded under
    // the null driver. The helper on the next line passes a real structure and so can read it.
    ASSERT_EQ(vm30c_last_error(nullptr, nullptr), VM30C_E_ARGUMENT);
    EXPECT_STREQ(LastError(nullptr).message_utf8, "error is null");
}

// These numbers are part of what callers rely on when they pass no options or change a single
// field, as the next test does.
TEST(SerialOptions, DefaultsAreTheDispatchers) {
    vm30c_serial_options options{};
    ASSERT_EQ(vm30c_serial_default_options(&options), VM30C_OK);
    EXPECT_EQ(options.response_timeout_ms, 150U);
    EXPECT_EQ(options.byte_timeout_ms, 50U);
    EXPECT_EQ(options.write_timeout_ms, 500U);
    EXPECT_EQ(options.retries, 0);
}

TEST(SerialOptions, ValuesOutsideTheirRangeAreRefused) {
    // The values sit just past a limit: 0 is one below the shortest timeout and 60001 one above
    // the longest, while 3 and 4 follow the last reply-address and echo choices.
    const struct {
        std::function<void(vm30c_serial_options&)> change;
        const char* message;
    } cases[] = {
        {[](auto& o) { o.response_timeout_ms = 0; },
         "response_timeout_ms of 0 ms is outside 1..60000"},
        {[](auto& o) { o.byte_timeout_ms = 60001; },
         "byte_timeout_ms of 60001 ms is outside 1..60000"},
        {[](auto& o) { o.write_timeout_ms = 0; }, "write_timeout_ms of 0 ms is outside 1..60000"},
        {[](auto& o) { o.reply_address = 3; },
         "reply_address 3 is none of VM30C_REPLY_ADDRESS_DEFAULT/ON/OFF (0..2)"},
        {[](auto& o) { o.echo = 4; }, "echo 4 is none of VM30C_ECHO_DEFAULT/AUTO/ON/OFF (0..3)"},
    };
    for (const auto& c : cases) {
        vm30c_serial_options options{};
        // Starting from the defaults leaves the changed field as the one wrong value, so the
        // message must be about it.
        vm30c_serial_default_options(&options);
        c.change(options);
        vm30c_dispatcher* dispatcher = nullptr;
        // No paths is an accepted call, as the Cancel test shows, so the options are what is
        // refused.
        ASSERT_EQ(vm30c_serial_dispatcher(nullptr, 0, &options, &dispatcher), VM30C_E_ARGUMENT);
        EXPECT_STREQ(LastError(nullptr).message_utf8, c.message);
    }
    // 21 paths are one more than the highest channel number, 20. Null options are accepted
    // elsewhere in these tests, so they are not the reason for the refusal.
    const char* paths[21] = {};
    vm30c_dispatcher* dispatcher = nullptr;
    ASSERT_EQ(vm30c_serial_dispatcher(paths, 21, nullptr, &dispatcher), VM30C_E_ARGUMENT);
}

// Cancelling is for the kit's serial dispatcher; the host's own has none.
// These functions leave the last error alone (they may run in a signal
// handler).
TEST(Cancel, OnlyTheSerialDispatcherIsCancelled) {
    vm30c_dispatcher* serial = nullptr;
    ASSERT_EQ(vm30c_serial_dispatcher(nullptr, 0, nullptr, &serial), VM30C_OK);
    c_dispatcher line{};
    c_dispatcher_init(&line);
    const vm30c_dispatcher_ops ops = c_dispatcher_ops(&line);
    vm30c_dispatcher* host = nullptr;
    ASSERT_EQ(vm30c_host_dispatcher(&ops, &host), VM30C_OK);
    // Fails on purpose, to put a known error under the null driver before the cancelling functions
    // run.
    ASSERT_EQ(vm30c_destroy_dispatcher(nullptr), VM30C_E_ARGUMENT);
    const vm30c_error before = LastError(nullptr);

    // Starts at 7, a value the query does not give, so that any write by a refused call shows up
    // in the check after the loop.
    std::uint8_t cancelled = 7;
    // The cast gives both list elements the same type; with a bare nullptr the loop's list type
    // could not be deduced.
    for (vm30c_dispatcher* refused : {host, static_cast<vm30c_dispatcher*>(nullptr)}) {
        EXPECT_EQ(vm30c_dispatcher_cancel(refused), VM30C_E_ARGUMENT);
        EXPECT_EQ(vm30c_dispatcher_resume(refused), VM30C_E_ARGUMENT);
        EXPECT_EQ(vm30c_dispatcher_is_cancelled(refused, &cancelled), VM30C_E_ARGUMENT);
    }
    EXPECT_EQ(vm30c_dispatcher_is_cancelled(serial, nullptr), VM30C_E_ARGUMENT);
    EXPECT_EQ(cancelled, 7) << "a refused call wrote its out-parameter";
    EXPECT_STREQ(LastError(nullptr).message_utf8, before.message_utf8);

    // Each row is a call and the flag expected after it. The null step checks a new dispatcher,
    // which is not cancelled, and the repeated rows check that a second cancel or resume succeeds
    // and changes nothing. The order matters, because each step starts from the state the previous
    // one left.
    const std::pair<vm30c_status (*)(vm30c_dispatcher*), std::uint8_t> steps[] = {
        {nullptr, 0},
        {vm30c_dispatcher_cancel, 1},
        {vm30c_dispatcher_cancel, 1},
        {vm30c_dispatcher_resume, 0},
        {vm30c_dispatcher_resume, 0},
    };
    for (const auto& [step, expected] : steps) {
        if (step != nullptr) {
            ASSERT_EQ(step(serial), VM30C_OK);
        }
        ASSERT_EQ(vm30c_dispatcher_is_cancelled(serial, &cancelled), VM30C_OK);
        EXPECT_EQ(cancelled, expected);
    }
    EXPECT_EQ(vm30c_destroy_dispatcher(host), VM30C_OK);
    EXPECT_EQ(vm30c_destroy_dispatcher(serial), VM30C_OK);
}

// A channel without a line fails its exchanges with the dispatcher's code.
TEST(SerialDispatcher, AChannelWithoutALineIsSerialIoLineNotOpen) {
    vm30c_module* module = nullptr;
    ASSERT_EQ(vm30c_open_module(VM30_MODULE_PATH, &module), VM30C_OK);
    vm30c_dispatcher* dispatcher = nullptr;
    // With zero paths the dispatcher is created all the same, but no channel has a line behind it.
    ASSERT_EQ(vm30c_serial_dispatcher(nullptr, 0, nullptr, &dispatcher), VM30C_OK);
    vm30c_driver* driver = nullptr;
    ASSERT_EQ(vm30c_create(module, 0x49, 0, dispatcher, &driver), VM30C_OK);
    // Channel 3 is within 1..20, so the driver accepts the argument and the call gets as far as
    // the exchange.
    ASSERT_EQ(vm30c_stop_dispenser(driver, 3, 1), VM30C_E_SERIAL_IO);
    // This 3 is the failure code whose text is checked next, not the channel number, which happens
    // to be the same.
    EXPECT_EQ(LastError(driver).failure, 3);
    EXPECT_STREQ(vm30c_failure_text(LastError(driver).failure), "line not open");
    // The driver goes first; while it exists, the two calls below would be refused.
    EXPECT_EQ(vm30c_destroy(driver), VM30C_OK);
    EXPECT_EQ(vm30c_destroy_dispatcher(dispatcher), VM30C_OK);
    EXPECT_EQ(vm30c_close_module(module), VM30C_OK);
}

}  // namespace
}  // namespace vm30::capitest

namespace vm30::capitest {
namespace {

// Refused outside 1..20 as by every other operation, with the driver's own
// words, and the state of the channels is left alone.
TEST_F(CDriverTest, LinkStatesOutsideTheChannelsAreRefused) {
    ASSERT_EQ(vm30c_set_link_state_of(driver_, 20, 7), VM30C_OK);
    for (const int channel : {0, 21, 255}) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(vm30c_set_link_state_of(driver_, static_cast<uint8_t>(channel), 0),
                  VM30C_E_ARGUMENT);
        EXPECT_STREQ(Error().message_utf8, "Номер канала выходит за допустимый диапазон (1..20)");
        uint8_t state = 9;
        EXPECT_EQ(vm30c_get_link_state_of(driver_, static_cast<uint8_t>(channel), &state),
                  VM30C_E_ARGUMENT);
        EXPECT_EQ(state, 9);
    }
    uint8_t state = 0;
    ASSERT_EQ(vm30c_get_link_state_of(driver_, 20, &state), VM30C_OK);
    EXPECT_EQ(state, 7);
    ASSERT_EQ(vm30c_get_link_state_of(driver_, 1, &state), VM30C_OK);
    EXPECT_EQ(state, 1);
}

}  // namespace
}  // namespace vm30::capitest
