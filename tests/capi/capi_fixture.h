// Shared pieces of the vm30c tests: the built module opened through vm30c,
// a driver on the C dispatcher, and the last error of a call.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "c_dispatcher.h"
#include "capi/vm30c.h"

namespace vm30::capitest {

inline vm30c_error LastError(const vm30c_driver* driver) {
    vm30c_error error{};
    EXPECT_EQ(vm30c_last_error(driver, &error), VM30C_OK);
    return error;
}

// The module and one driver on a C dispatcher (price scale 10, amount scale 100).
class CDriverTest : public ::testing::Test {
protected:
    static constexpr std::uint8_t kConfig = 0x49;

    void SetUp() override {
        c_dispatcher_init(&line_);
        ASSERT_EQ(vm30c_open_module(VM30_MODULE_PATH, &module_), VM30C_OK);
        const vm30c_dispatcher_ops ops = c_dispatcher_ops(&line_);
        ASSERT_EQ(vm30c_host_dispatcher(&ops, &dispatcher_), VM30C_OK);
        ASSERT_EQ(vm30c_create(module_, kConfig, 0, dispatcher_, &driver_), VM30C_OK);
    }
    void TearDown() override {
        EXPECT_EQ(vm30c_destroy(driver_), VM30C_OK);
        EXPECT_EQ(vm30c_destroy_dispatcher(dispatcher_), VM30C_OK);
        EXPECT_EQ(vm30c_close_module(module_), VM30C_OK);
    }

    [[nodiscard]] vm30c_error Error() const { return LastError(driver_); }

    c_dispatcher line_{};
    vm30c_module* module_ = nullptr;
    vm30c_dispatcher* dispatcher_ = nullptr;
    vm30c_driver* driver_ = nullptr;
};

}  // namespace vm30::capitest
