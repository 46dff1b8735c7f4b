// Every error class of the driver, and the host's own raised errors, as
// vm30c status codes with their last-error texts, through a dispatcher
// written in C that fails without raising anything.
// CTest labels: threads
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "capi_fixture.h"
#include "runtime/Win1251ToUtf8.h"

namespace vm30::capitest {
namespace {

using Call = std::function<vm30c_status(vm30c_driver*)>;

struct OperationCase {
    const char* name;
    Call call;
    const char* message;  // the driver's message for a failed exchange (UTF-8)
};

double out1 = 0;
double out2 = 0;
std::int32_t result = 0;
std::uint8_t code = 0;
vm30c_dispenser_state state{};

// Every operation that talks to a dispenser, with the message its failed
// exchange raises.
const OperationCase kExchanging[] = {
    {"stop", [](vm30c_driver* d) { return vm30c_stop_dispenser(d, 2, 7); }, "Can't STOP POMP"},
    {"stop_ex", [](vm30c_driver* d) { return vm30c_stop_dispenser_ex(d, 2, 7, 0); },
     "Can't STOP POMP"},
    {"start", [](vm30c_driver* d) { return vm30c_start_dispenser(d, 2, 7, &result); },
     "Can't START POMP"},
    {"start_ex", [](vm30c_driver* d) { return vm30c_start_dispenser_ex(d, 2, 7, &result); },
     "Can't START POMP"},
    {"state", [](vm30c_driver* d) { return vm30c_get_state(d, 2, 7, &state); }, "Can't GetSost"},
    {"state_code", [](vm30c_driver* d) { return vm30c_get_state_code(d, 2, 7, &code); },
     "Can't GetSost"},
    {"preset_volume", [](vm30c_driver* d) { return vm30c_preset_volume(d, 2, 7, 10); },
     "Ошибка задания отпуска по литрам"},
    {"preset_amount", [](vm30c_driver* d) { return vm30c_preset_amount(d, 2, 7, 500); },
     "Ошибка задания отпуска по сумме"},
    {"price", [](vm30c_driver* d) { return vm30c_set_price(d, 2, 7, 1, 0, 12.35); },
     "Ошибка задания цены"},
    {"level_0", [](vm30c_driver* d) { return vm30c_select_price_level(d, 2, 7, 0, &result); },
     "Can't Set Prix 1"},
    {"level_1", [](vm30c_driver* d) { return vm30c_select_price_level(d, 2, 7, 1, &result); },
     "Can't Set Prix 2"},
    {"read", [](vm30c_driver* d) { return vm30c_read_delivery(d, 2, 7, &out1, &out2); },
     "Ошибка запроса данных транзакции"},
    {"read_pair", [](vm30c_driver* d) { return vm30c_read_delivery_pair(d, 2, 7, &out1, &out2); },
     "Ошибка запроса данных транзакции"},
    {"totals", [](vm30c_driver* d) { return vm30c_read_totals(d, 2, 7, 1, &out1, &out2); },
     "Ошибка запроса данных транзакции"},
    {"set_total", [](vm30c_driver* d) { return vm30c_set_total(d, 2, 7, 1, 100); },
     "Ошибка установки суммарного счетчика"},
};

class ExchangeFailure : public CDriverTest, public ::testing::WithParamInterface<OperationCase> {};

// The C dispatcher's own code comes back beside the driver's message, in
// both encodings.
TEST_P(ExchangeFailure, IsSerialIoWithTheDispatchersCode) {
    line_.transfer_failure = 42;
    ASSERT_EQ(GetParam().call(driver_), VM30C_E_SERIAL_IO);
    const vm30c_error error = Error();
    EXPECT_EQ(error.status, VM30C_E_SERIAL_IO);
    EXPECT_EQ(error.failure, 42);
    EXPECT_STREQ(error.message_utf8, GetParam().message);
    EXPECT_GE(line_.transfers, 1U);
}

// A reply the driver's validator refuses fails the same way, with the
// code the C dispatcher made from the verdict.
TEST_P(ExchangeFailure, ARejectedReplyIsSerialIo) {
    line_.corrupt_checksum = 1;
    ASSERT_EQ(GetParam().call(driver_), VM30C_E_SERIAL_IO);
    EXPECT_EQ(line_.last_verdict, 0xDE);
    EXPECT_EQ(Error().failure, 0x1DE);
}

// Every operation succeeds on a good line: the failures above are the
// failing line's, not the calls'.
TEST_P(ExchangeFailure, SucceedsOnAGoodLine) { EXPECT_EQ(GetParam().call(driver_), VM30C_OK); }

INSTANTIATE_TEST_SUITE_P(EveryExchange, ExchangeFailure, ::testing::ValuesIn(kExchanging),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(CDriverTest, MessagesComeAsWindows1251Bytes) {
    line_.transfer_failure = 1;
    ASSERT_EQ(vm30c_preset_volume(driver_, 2, 7, 10), VM30C_E_SERIAL_IO);
    // "Ошибка" in Windows-1251.
    EXPECT_EQ(std::string(Error().message_cp1251).substr(0, 6), "\xCE\xF8\xE8\xE1\xEA\xE0");
}

struct ArgumentCase {
    const char* name;
    Call call;
    const char* message;
};

const ArgumentCase kRejected[] = {
    {"dispenser_33", [](vm30c_driver* d) { return vm30c_stop_dispenser(d, 2, 33); },
     "Номер колонки выходит за допустимый диапозон"},
    {"dispenser_0", [](vm30c_driver* d) { return vm30c_start_dispenser(d, 2, 0, &result); },
     "Номер колонки выходит за допустимый диапозон"},
    {"channel_21", [](vm30c_driver* d) { return vm30c_stop_dispenser(d, 21, 1); },
     "Номер канала выходит за допустимый диапазон (1..20)"},
    {"nozzle_7", [](vm30c_driver* d) { return vm30c_read_totals(d, 2, 7, 7, &out1, &out2); },
     "Некорректный номер пистолета (1..6)"},
    {"volume_951", [](vm30c_driver* d) { return vm30c_preset_volume(d, 2, 7, 951); },
     "Слишком большое количество литров задано на отпуск"},
    {"amount_8801", [](vm30c_driver* d) { return vm30c_preset_amount(d, 2, 7, 8801); },
     "Отпуск задан на слишком большую сумму"},
    {"price_level_2", [](vm30c_driver* d) { return vm30c_set_price(d, 2, 7, 1, 2, 10); },
     "Неверный уровень цены"},
    {"price_too_high", [](vm30c_driver* d) { return vm30c_set_price(d, 2, 7, 1, 0, 1e6); },
     "Слишком большая цена"},
};

class RejectedArgument : public CDriverTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(RejectedArgument, IsArgumentWithTheDriversMessageAndSendsNothing) {
    ASSERT_EQ(GetParam().call(driver_), VM30C_E_ARGUMENT);
    const vm30c_error error = Error();
    EXPECT_STREQ(error.message_utf8, GetParam().message);
    EXPECT_EQ(error.failure, 0);
    EXPECT_EQ(line_.transfers, 0U);
}

INSTANTIATE_TEST_SUITE_P(DriverChecks, RejectedArgument, ::testing::ValuesIn(kRejected),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(CDriverTest, AValueThatFitsNoFieldIsConvert) {
    ASSERT_EQ(vm30c_set_total(driver_, 2, 7, 1, std::numeric_limits<double>::quiet_NaN()),
              VM30C_E_CONVERT);
    EXPECT_STREQ(Error().message_utf8, "Значение не может быть округлено до целого числа");
    ASSERT_EQ(vm30c_set_total(driver_, 2, 7, 1, 1e12), VM30C_E_CONVERT);
    EXPECT_EQ(
        std::string(Error().message_utf8).rfind("Значение не помещается в поле протокола: ", 0),
        0U);
    EXPECT_EQ(line_.transfers, 0U);
}

TEST_F(CDriverTest, ThePositionWithoutImplementationIsAbstract) {
    ASSERT_EQ(vm30c_abstract_entry(driver_), VM30C_E_ABSTRACT);
    EXPECT_STREQ(Error().message_utf8, "Вызвана операция без реализации (AbstractEntry)");
}

struct RaiseCase {
    const char* name;
    c_raise_in where;
    Call call;
};

// Each operation of the C table can raise; the validator and the settings
// handler run inside the host's code, which must see no C++ error.
const RaiseCase kRaises[] = {
    {"transfer", C_RAISE_IN_TRANSFER,
     [](vm30c_driver* d) { return vm30c_stop_dispenser(d, 2, 7); }},
    {"set_validator", C_RAISE_IN_SET_VALIDATOR,
     [](vm30c_driver* d) { return vm30c_stop_dispenser(d, 2, 7); }},
    {"link_state_in_the_validator", C_RAISE_IN_GET_LINK_STATE,
     [](vm30c_driver* d) { return vm30c_stop_dispenser(d, 2, 7); }},
    {"reply_status_in_the_validator", C_RAISE_IN_SET_REPLY_STATUS,
     [](vm30c_driver* d) { return vm30c_read_delivery(d, 2, 7, &out1, &out2); }},
    {"configure", C_RAISE_IN_CONFIGURE,
     [](vm30c_driver* d) { return vm30c_open_channel(d, 2, &result); }},
    {"set_settings_handler", C_RAISE_IN_SET_SETTINGS_HANDLER,
     [](vm30c_driver* d) { return vm30c_open_channel(d, 2, &result); }},
};

class HostRaise : public CDriverTest, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(HostRaise, IsHostWithTheHostsCodeAndMessage) {
    line_.raise_in = GetParam().where;
    line_.raise_failure = 1234;
    line_.raise_message = "Порт занят";
    ASSERT_EQ(GetParam().call(driver_), VM30C_E_HOST);
    EXPECT_EQ(line_.raise_status, VM30C_OK);
    const vm30c_error error = Error();
    EXPECT_EQ(error.failure, 1234);
    EXPECT_STREQ(error.message_utf8, "Порт занят");
    EXPECT_STREQ(error.message_cp1251, "\xCF\xEE\xF0\xF2 \xE7\xE0\xED\xFF\xF2");
    // The raise is spent: the next call goes through.
    line_.raise_in = C_RAISE_NOWHERE;
    EXPECT_EQ(GetParam().call(driver_), VM30C_OK);
}

INSTANTIATE_TEST_SUITE_P(EveryHostOperation, HostRaise, ::testing::ValuesIn(kRaises),
                         [](const auto& param) { return std::string(param.param.name); });

// Every character Windows-1251 has crosses from the host's UTF-8 message to
// the module's bytes and back, 32 at a time (a host's message is kept to
// VM30C_MESSAGE_SIZE bytes of UTF-8); one it lacks becomes '?'.
TEST_F(CDriverTest, EveryWindows1251CharacterOfAHostMessageCrossesBothWays) {
    line_.raise_in = C_RAISE_IN_TRANSFER;
    line_.raise_failure = 1;
    for (unsigned first = 0x20; first <= 0xE0; first += 32) {
        std::string cp1251;
        for (unsigned byte = first; byte < first + 32; ++byte) {
            if (byte != 0x98) {  // unassigned
                cp1251 += static_cast<char>(byte);
            }
        }
        const std::string utf8 = vm30::Win1251ToUtf8(cp1251);
        line_.raise_message = utf8.c_str();
        ASSERT_EQ(vm30c_stop_dispenser(driver_, 2, 7), VM30C_E_HOST);
        EXPECT_EQ(std::string(Error().message_cp1251), cp1251) << first;
        EXPECT_EQ(std::string(Error().message_utf8), utf8) << first;
    }

    line_.raise_message = "\xE4\xB8\xAD \xD0\x96";  // U+4E2D (none in Windows-1251), Ж
    ASSERT_EQ(vm30c_stop_dispenser(driver_, 2, 7), VM30C_E_HOST);
    EXPECT_STREQ(Error().message_cp1251, "? \xC6");
}

// A raise inside the validator and another by the transfer that called it:
// one error, and nothing of either is left over for the next call.
TEST_F(CDriverTest, TwoRaisesInOneExchangeLeaveNothingBehind) {
    line_.raise_in = C_RAISE_IN_GET_LINK_STATE;
    line_.raise_also_in = C_RAISE_IN_TRANSFER;
    ASSERT_EQ(vm30c_stop_dispenser(driver_, 2, 7), VM30C_E_HOST);
    line_.raise_in = C_RAISE_NOWHERE;
    line_.raise_also_in = C_RAISE_NOWHERE;
    EXPECT_EQ(vm30c_stop_dispenser(driver_, 2, 7), VM30C_OK);
}

TEST(DispatcherRaise, OutsideADispatcherOperationIsRefused) {
    ASSERT_EQ(vm30c_dispatcher_raise(5, "late"), VM30C_E_ARGUMENT);
    EXPECT_STREQ(LastError(nullptr).message_utf8,
                 "vm30c_dispatcher_raise called outside a dispatcher operation");
}

// The settings handler handed to the C code sets the line as OpenChannel
// does, and a raise inside it reaches neither the C code nor the caller.
TEST_F(CDriverTest, TheSettingsHandlerSetsTheLineAgain) {
    ASSERT_EQ(vm30c_open_channel(driver_, 2, &result), VM30C_OK);
    EXPECT_EQ(line_.configures, 1U);
    line_.configure_result = 6;
    EXPECT_EQ(c_dispatcher_reapply(&line_, 2), 6);
    EXPECT_EQ(line_.configures, 2U);
    EXPECT_EQ(line_.last_mode, 11);
    EXPECT_EQ(line_.last_speed, 4800);
    line_.raise_in = C_RAISE_IN_CONFIGURE;
    EXPECT_EQ(c_dispatcher_reapply(&line_, 2), -1);
}

TEST_F(CDriverTest, OpenChannelPassesTheDispatchersAnswerOnAsItsResult) {
    line_.configure_result = 5;
    ASSERT_EQ(vm30c_open_channel(driver_, 2, &result), VM30C_OK);
    EXPECT_EQ(result, 5);
}

// Errors are kept per driver and per thread.
TEST_F(CDriverTest, LastErrorIsPerDriverAndPerThread) {
    vm30c_driver* other = nullptr;
    ASSERT_EQ(vm30c_create(module_, kConfig, 0, dispatcher_, &other), VM30C_OK);
    EXPECT_EQ(LastError(other).status, VM30C_OK);
    ASSERT_EQ(vm30c_abstract_entry(driver_), VM30C_E_ABSTRACT);
    ASSERT_EQ(vm30c_stop_dispenser(other, 2, 40), VM30C_E_ARGUMENT);
    EXPECT_EQ(Error().status, VM30C_E_ABSTRACT);
    EXPECT_EQ(LastError(other).status, VM30C_E_ARGUMENT);
    // A success leaves the last error as it was.
    ASSERT_EQ(vm30c_idle_call(driver_), VM30C_OK);
    EXPECT_EQ(Error().status, VM30C_E_ABSTRACT);
    std::thread([&] {
        EXPECT_EQ(LastError(driver_).status, VM30C_OK);
        EXPECT_EQ(vm30c_preset_volume(driver_, 2, 7, 2000), VM30C_E_ARGUMENT);
        EXPECT_EQ(LastError(driver_).status, VM30C_E_ARGUMENT);
    }).join();
    EXPECT_EQ(Error().status, VM30C_E_ABSTRACT);
    EXPECT_EQ(vm30c_destroy(other), VM30C_OK);
}

}  // namespace
}  // namespace vm30::capitest
