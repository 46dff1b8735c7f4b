// The module, driver objects and the error functions of vm30c.
#include <atomic>
#include <memory>

#include "capi/Errors.h"
#include "capi/Objects.h"
#include "capi/Win1251Text.h"
#include "capi/vm30c.h"
#include "dispatcher/FailureCodes.h"

using vm30::capi::ArgumentError;
using vm30::capi::Guard;
using vm30::capi::Require;

namespace {

std::atomic<std::uint64_t> nextDriverKey{1};

std::uint64_t KeyOf(const vm30c_driver* driver) noexcept {
    return driver != nullptr ? driver->key : 0;
}

}  // namespace

extern "C" {

vm30c_status VM30C_CALL vm30c_last_error(const vm30c_driver* driver, vm30c_error* error) {
    if (error == nullptr) {
        return Guard(KeyOf(driver), [] { Require(nullptr, "error"); });
    }
    vm30::capi::LastError(KeyOf(driver), *error);
    return VM30C_OK;
}

const char* VM30C_CALL vm30c_failure_text(int32_t failure) {
    return vm30::station::DescribeFailure(failure);
}

const char* VM30C_CALL vm30c_status_name(vm30c_status status) {
    // Out of range first: no value outside the enum is ever cast to it. The
    // switch has no default, so a code added without a name warns.
    if (status < VM30C_OK || status > VM30C_E_INTERNAL) {
        return "unknown status";
    }
    switch (static_cast<vm30c_status_code>(status)) {
        case VM30C_OK:
            return "VM30C_OK";
        case VM30C_E_ARGUMENT:
            return "VM30C_E_ARGUMENT";
        case VM30C_E_SERIAL_IO:
            return "VM30C_E_SERIAL_IO";
        case VM30C_E_CONVERT:
            return "VM30C_E_CONVERT";
        case VM30C_E_ABSTRACT:
            return "VM30C_E_ABSTRACT";
        case VM30C_E_HOST:
            return "VM30C_E_HOST";
        case VM30C_E_INTERNAL:
            return "VM30C_E_INTERNAL";
    }
    return "unknown status";
}

vm30c_status VM30C_CALL vm30c_open_module(const char* path, vm30c_module** module) {
    return Guard(0, [&] {
        Require(path, "path");
        Require(module, "module");
        std::unique_ptr<vm30c_module> opened;
        try {
            opened = std::make_unique<vm30c_module>(path);
        } catch (const vm30::ModuleError& error) {
            throw ArgumentError(error.what());
        }
        *module = opened.release();
    });
}

vm30c_status VM30C_CALL vm30c_close_module(vm30c_module* module) {
    return Guard(0, [&] {
        Require(module, "module");
        vm30::capi::RequireUnused(*module, "the module");
        delete module;
    });
}

vm30c_status VM30C_CALL vm30c_create(vm30c_module* module, uint8_t config, uint32_t app_handle,
                                     vm30c_dispatcher* dispatcher, vm30c_driver** driver) {
    return Guard(0, [&] {
        Require(module, "module");
        Require(dispatcher, "dispatcher");
        Require(driver, "driver");
        auto made = std::make_unique<vm30c_driver>();
        made->object = module->loaded.Factory()(config, app_handle, &dispatcher->relay);
        if (made->object == nullptr) {
            throw std::runtime_error("the module made no driver object");
        }
        made->key = nextDriverKey.fetch_add(1);
        made->module = module;
        made->dispatcher = dispatcher;
        const char* info = made->object->GetDriverInfo();
        vm30::capi::Win1251ToUtf8(info != nullptr ? info : "", made->infoUtf8,
                                  sizeof made->infoUtf8);
        module->users.fetch_add(1);
        dispatcher->users.fetch_add(1);
        *driver = made.release();
    });
}

vm30c_status VM30C_CALL vm30c_destroy(vm30c_driver* driver) {
    return Guard(0, [&] {
        Require(driver, "driver");
        // The module's own deleting destructor frees the object.
        delete driver->object;
        driver->module->users.fetch_sub(1);
        driver->dispatcher->users.fetch_sub(1);
        delete driver;
    });
}

vm30c_status VM30C_CALL vm30c_get_scales(const vm30c_driver* driver, uint16_t* price_scale,
                                         int32_t* amount_scale, uint8_t* send_price_mode) {
    return Guard(KeyOf(driver), [&] {
        Require(driver, "driver");
        Require(price_scale, "price_scale");
        Require(amount_scale, "amount_scale");
        Require(send_price_mode, "send_price_mode");
        *price_scale = driver->object->GetPriceScale();
        *amount_scale = driver->object->GetAmountScale();
        *send_price_mode = driver->object->GetSendPriceMode() ? 1 : 0;
    });
}

}  // extern "C"
