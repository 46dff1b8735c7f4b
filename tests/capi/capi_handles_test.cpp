// Handles that are not live: destroyed twice, used after destroy, of another
// kind, or never handles at all. Each is refused with VM30C_E_ARGUMENT and
// touches no memory (the ASan build runs these too).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capi_fixture.h"

namespace vm30::capitest {
namespace {

class Handles;

// One kind of handle: how to make one, end it, and use it.
struct Kind {
    const char* name;
    std::function<void*(Handles&)> make;
    std::function<vm30c_status(void*)> destroy;
    std::function<vm30c_status(Handles&, void*)> use;
    const char* message;  // what a handle of this kind that is not live gets
};

class Handles : public CDriverTest, public ::testing::WithParamInterface<Kind> {
public:
    vm30c_module* Module() const { return module_; }
    vm30c_dispatcher* Dispatcher() const { return dispatcher_; }
    // A live handle of another kind than the one under test.
    void* OtherKind() const {
        return std::string(GetParam().name) == "driver" ? static_cast<void*>(dispatcher_)
                                                        : static_cast<void*>(driver_);
    }

protected:
    // Refused, with the message recorded where the host looks for it: under
    // the driver handle itself (a dead one too), else under no driver.
    static void ExpectRefused(vm30c_status status, void* handle) {
        EXPECT_EQ(status, VM30C_E_ARGUMENT);
        const bool isDriver = std::string(GetParam().name) == "driver";
        EXPECT_STREQ(
            LastError(isDriver ? static_cast<vm30c_driver*>(handle) : nullptr).message_utf8,
            GetParam().message);
    }
};

vm30c_driver* NewDriver(vm30c_module* module, vm30c_dispatcher* dispatcher) {
    vm30c_driver* driver = nullptr;
    EXPECT_EQ(vm30c_create(module, 0x49, 0, dispatcher, &driver), VM30C_OK);
    return driver;
}

const Kind kKinds[] = {
    {"driver", [](Handles& t) -> void* { return NewDriver(t.Module(), t.Dispatcher()); },
     [](void* h) { return vm30c_destroy(static_cast<vm30c_driver*>(h)); },
     [](Handles&, void* h) {
         int32_t result = 0;
         return vm30c_open_channel(static_cast<vm30c_driver*>(h), 1, &result);
     },
     "driver is not a live handle"},
    {"dispatcher",
     [](Handles&) -> void* {
         vm30c_dispatcher* dispatcher = nullptr;
         EXPECT_EQ(vm30c_serial_dispatcher(nullptr, 0, nullptr, &dispatcher), VM30C_OK);
         return dispatcher;
     },
     [](void* h) { return vm30c_destroy_dispatcher(static_cast<vm30c_dispatcher*>(h)); },
     [](Handles& t, void* h) {
         vm30c_driver* driver = nullptr;
         const vm30c_status status =
             vm30c_create(t.Module(), 0x49, 0, static_cast<vm30c_dispatcher*>(h), &driver);
         if (driver != nullptr) {  // a live handle made one
             EXPECT_EQ(vm30c_destroy(driver), VM30C_OK);
         }
         return status;
     },
     "dispatcher is not a live handle"},
    {"module",
     [](Handles&) -> void* {
         vm30c_module* module = nullptr;
         EXPECT_EQ(vm30c_open_module(VM30_MODULE_PATH, &module), VM30C_OK);
         return module;
     },
     [](void* h) { return vm30c_close_module(static_cast<vm30c_module*>(h)); },
     [](Handles& t, void* h) {
         vm30c_driver* driver = nullptr;
         const vm30c_status status =
             vm30c_create(static_cast<vm30c_module*>(h), 0x49, 0, t.Dispatcher(), &driver);
         if (driver != nullptr) {  // a live handle made one
             EXPECT_EQ(vm30c_destroy(driver), VM30C_OK);
         }
         return status;
     },
     "module is not a live handle"},
    {"line",
     [](Handles&) -> void* {
         vm30c_simulator* line = nullptr;
         EXPECT_EQ(vm30c_simulator_line(nullptr, &line), VM30C_OK);
         return line;
     },
     [](void* h) { return vm30c_simulator_close(static_cast<vm30c_simulator*>(h)); },
     [](Handles&, void* h) {
         const char* path = nullptr;
         return vm30c_simulator_device_path(static_cast<vm30c_simulator*>(h), &path);
     },
     "line is not a live handle"},
};

TEST_P(Handles, DestroyedTwiceIsRefusedTheSecondTime) {
    void* handle = GetParam().make(*this);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(GetParam().destroy(handle), VM30C_OK);
    ExpectRefused(GetParam().destroy(handle), handle);
}

TEST_P(Handles, UsedAfterDestroyIsRefused) {
    void* handle = GetParam().make(*this);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(GetParam().use(*this, handle), VM30C_OK);
    ASSERT_EQ(GetParam().destroy(handle), VM30C_OK);
    ExpectRefused(GetParam().use(*this, handle), handle);
}

// A new object of the same kind does not bring an old handle back.
TEST_P(Handles, ADeadHandleStaysDeadWhenAnotherIsMade) {
    void* dead = GetParam().make(*this);
    ASSERT_EQ(GetParam().destroy(dead), VM30C_OK);
    for (int i = 0; i < 300; ++i) {  // more than the slots kept out of reuse
        void* other = GetParam().make(*this);
        ASSERT_NE(other, dead);
        ExpectRefused(GetParam().use(*this, dead), dead);
        ASSERT_EQ(GetParam().destroy(other), VM30C_OK);
    }
}

TEST_P(Handles, AValueThatIsNoHandleOfThisKindIsRefused) {
    int onTheStack = 0;
    const auto onTheHeap = std::make_unique<char[]>(64);
    void* const foreign[] = {
        &onTheStack,
        onTheHeap.get(),
        reinterpret_cast<void*>(std::uintptr_t{1}),   // NOLINT(performance-no-int-to-ptr)
        reinterpret_cast<void*>(~std::uintptr_t{0}),  // NOLINT(performance-no-int-to-ptr)
        OtherKind(),
    };
    for (void* handle : foreign) {
        SCOPED_TRACE(handle);
        ExpectRefused(GetParam().use(*this, handle), handle);
        ExpectRefused(GetParam().destroy(handle), handle);
    }
    // The other kind's handle is still live and untouched.
    int32_t result = -1;
    EXPECT_EQ(vm30c_open_channel(driver_, 1, &result), VM30C_OK);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Handles, ::testing::ValuesIn(kKinds),
                         [](const auto& kind) { return std::string(kind.param.name); });

// The signal-safe calls record nothing but refuse all the same.
TEST_F(CDriverTest, CancellingADeadOrForeignDispatcherIsRefused) {
    vm30c_dispatcher* dead = nullptr;
    ASSERT_EQ(vm30c_serial_dispatcher(nullptr, 0, nullptr, &dead), VM30C_OK);
    ASSERT_EQ(vm30c_dispatcher_cancel(dead), VM30C_OK);
    ASSERT_EQ(vm30c_dispatcher_resume(dead), VM30C_OK);
    ASSERT_EQ(vm30c_destroy_dispatcher(dead), VM30C_OK);
    int onTheStack = 0;
    uint8_t cancelled = 7;
    for (auto* handle : {dead, reinterpret_cast<vm30c_dispatcher*>(&onTheStack),
                         reinterpret_cast<vm30c_dispatcher*>(driver_), dispatcher_}) {
        EXPECT_EQ(vm30c_dispatcher_cancel(handle), VM30C_E_ARGUMENT);
        EXPECT_EQ(vm30c_dispatcher_resume(handle), VM30C_E_ARGUMENT);
        EXPECT_EQ(vm30c_dispatcher_is_cancelled(handle, &cancelled), VM30C_E_ARGUMENT);
    }
    EXPECT_EQ(cancelled, 7);
}

// A driver's last error stays readable after it is destroyed, and a
// refused call on it is recorded under it, not under another driver.
TEST_F(CDriverTest, ADeadDriversErrorsAreItsOwn) {
    vm30c_driver* dead = NewDriver(module_, dispatcher_);
    ASSERT_EQ(vm30c_destroy(dead), VM30C_OK);
    EXPECT_EQ(vm30c_idle_call(dead), VM30C_E_ARGUMENT);
    EXPECT_EQ(LastError(dead).status, VM30C_E_ARGUMENT);
    EXPECT_EQ(LastError(driver_).status, VM30C_OK);
    EXPECT_EQ(LastError(nullptr).status, VM30C_OK);
    uint16_t priceScale = 0;
    int32_t amountScale = 0;
    uint8_t mode = 0;
    EXPECT_EQ(vm30c_get_scales(dead, &priceScale, &amountScale, &mode), VM30C_E_ARGUMENT);
    const char* info = nullptr;
    EXPECT_EQ(vm30c_get_driver_info(dead, &info, nullptr), VM30C_E_ARGUMENT);
    EXPECT_EQ(info, nullptr);
    EXPECT_STREQ(LastError(dead).message_utf8, "driver is not a live handle");
}

}  // namespace
}  // namespace vm30::capitest
