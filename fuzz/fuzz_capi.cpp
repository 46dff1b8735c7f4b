// The C interface driven as a host in C would drive it: the input picks a
// sequence of vm30c calls with any arguments (null pointers, a null driver,
// out-of-range and non-finite values included) and scripts a dispatcher of
// C functions: its transfer results, reply bytes, link states, whether it
// judges replies, and from which of its operations it raises through
// vm30c_dispatcher_raise.
//
// After every call the target checks that nothing escapes but a status code
// (an escaping C++ error would end the process), that the status is one of
// the seven, that a failure left a last error with that status and a
// message in both encodings, that VM30C_E_HOST comes only from a raise of
// this call, and that VM30C_E_SERIAL_IO carries the failure code the
// dispatcher returned last.
//
// Beside it the kit's serial dispatcher, made from random line options, on a
// device that does not exist, with a second driver: the input cancels and
// resumes it (and tries the same on the host's dispatcher and on none), and
// the target checks that options in range are taken and others refused, and
// that an exchange fails as cancelled exactly while the dispatcher is.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "capi/vm30c.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "vm30c invariant broken: %s\n", what);
    std::abort();
}

void Require(bool condition, const char* what) {
    if (!condition) {
        Fail(what);
    }
}

// The scripted C dispatcher. Its functions are plain C: they never raise.
struct Script {
    FuzzedDataProvider* input = nullptr;
    vm30c_validator validator{};
    vm30c_settings_handler handler{};
    bool raisedThisCall = false;
    std::int32_t lastTransferResult = 0;
    std::int32_t channel = 0;  // of the last call that named one
};

// The serial dispatcher beside the host's, and its driver.
struct Serial {
    vm30c_dispatcher* dispatcher = nullptr;
    vm30c_driver* driver = nullptr;
    bool cancelled = false;
};

Script script;

// Raises from this operation when the input says so.
void MaybeRaise() {
    if (script.input->remaining_bytes() > 0 && script.input->ConsumeIntegralInRange(0, 15) == 0) {
        if (vm30c_dispatcher_raise(script.input->ConsumeIntegral<std::int32_t>(), "fuzz raise") !=
            VM30C_OK) {
            Fail("a raise inside a dispatcher operation was refused");
        }
        script.raisedThisCall = true;
    }
}

std::int32_t VM30C_CALL Transfer(void*, std::uint8_t channel, const std::uint8_t* frame,
                                 std::uint8_t frameLength, std::uint8_t* reply,
                                 std::uint8_t replyLength) {
    Require(frame != nullptr && frameLength >= 2 && frame[0] == 0xAA, "a malformed frame sent");
    FuzzedDataProvider& in = *script.input;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, replyLength);
    for (std::size_t i = 0; i < count; ++i) {
        reply[i] = in.ConsumeIntegral<std::uint8_t>();
    }
    if (in.ConsumeBool() && script.validator.judge != nullptr) {
        script.validator.judge(script.validator.object, channel, reply,
                               static_cast<std::uint8_t>(count));
    }
    if (in.ConsumeBool() && script.handler.apply != nullptr) {
        script.handler.apply(script.handler.object, channel);
    }
    MaybeRaise();
    const std::int32_t result = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::int32_t>();
    script.lastTransferResult = result;
    return result;
}

std::int32_t VM30C_CALL GetLastFailure(void*, std::uint8_t) {
    MaybeRaise();
    return script.input->ConsumeIntegral<std::int32_t>();
}

void VM30C_CALL SetReplyStatus(void*, std::uint8_t, std::uint8_t) { MaybeRaise(); }

std::uint8_t VM30C_CALL GetLinkState(void*, std::uint8_t) {
    MaybeRaise();
    return script.input->ConsumeBool() ? 1 : script.input->ConsumeIntegral<std::uint8_t>();
}

std::int32_t VM30C_CALL Configure(void*, std::uint8_t, std::int32_t, std::int32_t) {
    MaybeRaise();
    return script.input->ConsumeIntegral<std::int32_t>();
}

void VM30C_CALL SetValidator(void*, std::uint8_t, vm30c_validator validator) {
    script.validator = validator;
    MaybeRaise();
}

void VM30C_CALL SetSettingsHandler(void*, std::uint8_t, vm30c_settings_handler handler) {
    script.handler = handler;
    MaybeRaise();
}

double AnyDouble(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            return std::numeric_limits<double>::quiet_NaN();
        case 1:
            return std::numeric_limits<double>::infinity();
        case 2:
            return in.ConsumeFloatingPoint<double>();
        default:
            return in.ConsumeFloatingPointInRange<double>(-10.0, 10000.0);
    }
}

// One call picked by the input; its status.
vm30c_status Call(FuzzedDataProvider& in, vm30c_driver* driver) {
    vm30c_driver* d = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : driver;
    const bool nullOut = in.ConsumeIntegralInRange(0, 15) == 0;
    const auto ch = in.ConsumeIntegralInRange<std::int32_t>(-1, 22);
    const auto disp = in.ConsumeIntegralInRange<std::int32_t>(-1, 34);
    const auto nozzle = in.ConsumeIntegralInRange<std::int32_t>(-1, 8);
    const auto level = in.ConsumeIntegralInRange<std::int32_t>(-1, 2);
    double a = 0;
    double b = 0;
    std::int32_t r = 0;
    std::uint8_t u = 0;
    vm30c_dispenser_state state{};
    double* pa = nullOut ? nullptr : &a;
    std::int32_t* pr = nullOut ? nullptr : &r;
    std::uint8_t* pu = nullOut ? nullptr : &u;
    script.channel = ch;
    const auto ch8 = static_cast<std::uint8_t>(ch);
    const auto disp8 = static_cast<std::uint8_t>(disp);
    switch (in.ConsumeIntegralInRange(0, 23)) {
        case 0:
            return vm30c_abstract_entry(d);
        case 1: {
            const char* text = nullptr;
            return vm30c_get_driver_info(d, &text, nullptr);
        }
        case 2:
            return vm30c_set_link_state_of(d, ch8, in.ConsumeIntegral<std::uint8_t>());
        case 3:
            return vm30c_get_link_state_of(d, ch8, pu);
        case 4:
            return vm30c_stop_dispenser(d, ch, disp);
        case 5:
            return vm30c_idle_call(d);
        case 6:
            return vm30c_read_delivery_pair(d, ch, disp, pa, &b);
        case 7:
            return vm30c_read_totals(d, ch, disp, nozzle, &b, pa);
        case 8:
            return vm30c_set_total(d, ch, disp, nozzle, AnyDouble(in));
        case 9:
            return vm30c_read_delivery(d, ch, disp, pa, &b);
        case 10:
            return vm30c_get_state_code(d, ch8, disp8, pu);
        case 11:
            return vm30c_set_price(d, ch, disp, nozzle, level, AnyDouble(in));
        case 12:
            return vm30c_select_price_level(d, ch, disp, level, pr);
        case 13:
            return vm30c_preset_volume(d, ch, disp, AnyDouble(in));
        case 14:
            return vm30c_preset_amount(d, ch, disp, AnyDouble(in));
        case 15:
            return vm30c_start_dispenser(d, ch, disp, pr);
        case 16:
            return vm30c_open_channel(d, ch, pr);
        case 17:
            return vm30c_zero_result_call(d, pr);
        case 18:
            return vm30c_ignored_call(d);
        case 19:
            return vm30c_start_dispenser_ex(d, ch, disp, pr);
        case 20:
            return vm30c_get_option(d, in.ConsumeIntegral<std::int32_t>(), pr, &u);
        case 21:
            return vm30c_get_state(d, ch8, disp8, nullOut ? nullptr : &state);
        case 22:
            return vm30c_stop_dispenser_ex(d, ch, disp, in.ConsumeIntegral<std::uint8_t>());
        default:
            return vm30c_dispatcher_raise(1, "outside");
    }
}

// Cancels, resumes or asks a dispatcher picked by the input: the serial
// one, the host's (which has no cancelling) or none. These record no last
// error, so only the status is checked.
void CancelCall(FuzzedDataProvider& in, Serial& serial, vm30c_dispatcher* host) {
    const int which = in.ConsumeIntegralInRange(0, 2);
    vm30c_dispatcher* target = which == 0 ? serial.dispatcher : which == 1 ? host : nullptr;
    const bool takes = which == 0 && serial.dispatcher != nullptr;
    const vm30c_status expected = takes ? VM30C_OK : VM30C_E_ARGUMENT;
    std::uint8_t cancelled = 9;
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            Require(vm30c_dispatcher_cancel(target) == expected, "cancel: wrong status");
            serial.cancelled = serial.cancelled || takes;
            break;
        case 1:
            Require(vm30c_dispatcher_resume(target) == expected, "resume: wrong status");
            serial.cancelled = serial.cancelled && !takes;
            break;
        default:
            Require(vm30c_dispatcher_is_cancelled(target, &cancelled) == expected,
                    "is_cancelled: wrong status");
            Require(takes ? cancelled == (serial.cancelled ? 1 : 0) : cancelled == 9,
                    "is_cancelled: wrong answer");
    }
}

// An exchange of the serial driver fails as cancelled exactly while its
// dispatcher is (on a channel the dispatcher has; the others are refused
// before it looks).
void CheckSerialOutcome(vm30c_status status, const Serial& serial) {
    if (status != VM30C_E_SERIAL_IO || script.channel < 1 || script.channel > 20) {
        return;
    }
    vm30c_error error{};
    Require(vm30c_last_error(serial.driver, &error) == VM30C_OK, "no last error to read");
    Require((error.failure == VM30C_FAILURE_CANCELLED) == serial.cancelled,
            serial.cancelled ? "an exchange of a cancelled dispatcher not failed as cancelled"
                             : "an exchange failed as cancelled without a cancel");
}

vm30c_serial_options AnyOptions(FuzzedDataProvider& in, bool& inRange) {
    vm30c_serial_options options{};
    vm30c_serial_default_options(&options);
    if (in.ConsumeBool()) {
        options.response_timeout_ms = in.ConsumeIntegralInRange<std::uint32_t>(0, 2);
        options.byte_timeout_ms = in.ConsumeIntegralInRange<std::uint32_t>(0, 2);
        options.write_timeout_ms = in.ConsumeBool() ? 70000 : 5;
    }
    options.retries = in.ConsumeIntegral<std::uint8_t>();
    options.reply_address = in.ConsumeIntegralInRange<std::uint8_t>(0, 4);
    options.echo = in.ConsumeIntegralInRange<std::uint8_t>(0, 5);
    const auto timeout = [](std::uint32_t ms) { return ms >= 1 && ms <= 60000; };
    inRange = timeout(options.response_timeout_ms) && timeout(options.byte_timeout_ms) &&
              timeout(options.write_timeout_ms) && options.reply_address <= 2 && options.echo <= 3;
    return options;
}

Serial OpenSerial(FuzzedDataProvider& in, vm30c_module* module) {
    Serial serial;
    bool inRange = false;
    const vm30c_serial_options options = AnyOptions(in, inRange);
    const char* paths[] = {"/nonexistent/vm30-fuzz-line"};
    const vm30c_status status = vm30c_serial_dispatcher(paths, 1, &options, &serial.dispatcher);
    Require(status == (inRange ? VM30C_OK : VM30C_E_ARGUMENT),
            inRange ? "line options in range refused" : "line options out of range taken");
    if (serial.dispatcher != nullptr) {
        Require(vm30c_create(module, 0x49, 0, serial.dispatcher, &serial.driver) == VM30C_OK,
                "no driver on the serial dispatcher");
    }
    return serial;
}

// hostScript: the driver is on the scripted dispatcher, whose transfer
// results are known.
void CheckOutcome(vm30c_status status, const vm30c_driver* driver, bool hostScript = true) {
    Require(status >= VM30C_OK && status <= VM30C_E_INTERNAL, "a status outside the seven");
    Require(status != VM30C_E_HOST || script.raisedThisCall, "VM30C_E_HOST without a raise");
    if (status == VM30C_OK) {
        return;
    }
    vm30c_error error{};
    Require(vm30c_last_error(driver, &error) == VM30C_OK, "no last error to read");
    vm30c_error anyDriver{};
    vm30c_last_error(nullptr, &anyDriver);
    // A call with a null driver argument records its error without a driver.
    Require(error.status == status || anyDriver.status == status, "last error of another status");
    const vm30c_error& seen = error.status == status ? error : anyDriver;
    Require(std::memchr(seen.message_utf8, 0, sizeof seen.message_utf8) != nullptr &&
                std::memchr(seen.message_cp1251, 0, sizeof seen.message_cp1251) != nullptr,
            "a message without its terminating NUL");
    Require(seen.message_utf8[0] != '\0', "a failure without a message");
    if (hostScript && status == VM30C_E_SERIAL_IO && seen.status == status) {
        Require(seen.failure == script.lastTransferResult, "a failure code not the dispatcher's");
    }
}

vm30c_module* OpenModule() {
    static vm30c_module* module = [] {
        vm30c_module* opened = nullptr;
        if (vm30c_open_module(VM30_MODULE_PATH, &opened) != VM30C_OK) {
            Fail("the module does not load");
        }
        return opened;
    }();
    return module;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    script = Script{};
    script.input = &in;
    const vm30c_dispatcher_ops ops{nullptr,       &Transfer,  &GetLastFailure, &SetReplyStatus,
                                   &GetLinkState, &Configure, &SetValidator,   &SetSettingsHandler};
    vm30c_dispatcher* dispatcher = nullptr;
    Require(vm30c_host_dispatcher(&ops, &dispatcher) == VM30C_OK, "no host dispatcher");
    vm30c_driver* driver = nullptr;
    Require(vm30c_create(OpenModule(), in.ConsumeIntegral<std::uint8_t>(), 0, dispatcher,
                         &driver) == VM30C_OK,
            "no driver");
    Serial serial = OpenSerial(in, OpenModule());
    for (int calls = 0; calls < 64 && in.remaining_bytes() > 0; ++calls) {
        script.raisedThisCall = false;
        script.lastTransferResult = 0;
        switch (serial.driver != nullptr ? in.ConsumeIntegralInRange(0, 7) : 0) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
                CheckOutcome(Call(in, driver), driver);
                break;
            case 5: {
                // The host's script never runs here: no raise, and the
                // failure code is the serial dispatcher's own.
                const vm30c_status status = Call(in, serial.driver);
                Require(status != VM30C_E_HOST, "VM30C_E_HOST from the serial dispatcher");
                CheckOutcome(status, serial.driver, false);
                CheckSerialOutcome(status, serial);
                break;
            }
            default:
                CancelCall(in, serial, dispatcher);
        }
    }
    if (serial.driver != nullptr) {
        Require(vm30c_destroy(serial.driver) == VM30C_OK, "the serial driver was not destroyed");
        Require(vm30c_destroy_dispatcher(serial.dispatcher) == VM30C_OK,
                "the serial dispatcher was not destroyed");
    }
    Require(vm30c_destroy_dispatcher(dispatcher) == VM30C_E_ARGUMENT,
            "a dispatcher in use was destroyed");
    Require(vm30c_destroy(driver) == VM30C_OK, "the driver was not destroyed");
    Require(vm30c_destroy_dispatcher(dispatcher) == VM30C_OK, "the dispatcher was not destroyed");
    return 0;
}
