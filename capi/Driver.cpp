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

using vm30::capi::HandleKind;
using vm30::capi::KeyOf;

extern "C" {

vm30c_status VM30C_CALL vm30c_last_error(const vm30c_driver* driver, vm30c_error* error) {
    if (error == nullptr) {
        return Guard(KeyOf(driver), [] { Require(nullptr, "error"); });
    }
    // The OK returned below means only that the record was copied; the earlier call's outcome is
    // in error->status. Later successful calls do not clear it.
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
        std::unique_ptr<vm30::capi::Module> opened;
        try {
            opened = std::make_unique<vm30::capi::Module>(path);
        } catch (const vm30::ModuleError& error) {
            throw ArgumentError(error.what());
        }
        *module = vm30::capi::HandleOf<vm30c_module>(
            vm30::capi::AddHandle(HandleKind::Module, opened.get()));
        static_cast<void>(opened.release());  // the table holds it now
    });
}

vm30c_status VM30C_CALL vm30c_close_module(vm30c_module* module) {
    return Guard(0, [&] {
        auto& opened = vm30::capi::LiveModule(module);
        vm30::capi::RequireUnused(opened, "the module");
        vm30::capi::RemoveHandle(HandleKind::Module, vm30::capi::ValueOf(module));
        delete &opened;  // closes the library
    });
}

vm30c_status VM30C_CALL vm30c_create(vm30c_module* module, uint8_t config, uint32_t app_handle,
                                     vm30c_dispatcher* dispatcher, vm30c_driver** driver) {
    return Guard(0, [&] {
        auto& from = vm30::capi::LiveModule(module);
        auto& on = vm30::capi::LiveDispatcher(dispatcher);
        Require(static_cast<const void*>(driver), "driver");
        auto made = std::make_unique<vm30::capi::Driver>();
        made->object = from.loaded.Factory()(config, app_handle, &on.relay);
        if (made->object == nullptr) {
            throw std::runtime_error("the module made no driver object");
        }
        made->module = &from;
        made->dispatcher = &on;
        const char* info = made->object->GetDriverInfo();
        vm30::capi::Win1251ToUtf8(info != nullptr ? info : "", made->infoUtf8,
                                  sizeof made->infoUtf8);
        std::uintptr_t handle = 0;
        try {
            handle = vm30::capi::AddHandle(HandleKind::Driver, made.get());
        } catch (...) {
            delete made->object;
            throw;
        }
        from.users.fetch_add(1);
        on.users.fetch_add(1);
        *driver = vm30::capi::HandleOf<vm30c_driver>(handle);
        static_cast<void>(made.release());  // the table holds it now
    });
}

vm30c_status VM30C_CALL vm30c_destroy(vm30c_driver* driver) {
    return Guard(KeyOf(driver), [&] {
        auto& made = vm30::capi::LiveDriver(driver);
        vm30::capi::RemoveHandle(HandleKind::Driver, vm30::capi::ValueOf(driver));
        // The module's own deleting destructor frees the object.
        delete made.object;
        made.module->users.fetch_sub(1);
        made.dispatcher->users.fetch_sub(1);
        delete &made;
    });
}

vm30c_status VM30C_CALL vm30c_get_scales(const vm30c_driver* driver, uint16_t* price_scale,
                                         int32_t* amount_scale, uint8_t* send_price_mode) {
    return Guard(KeyOf(driver), [&] {
        const auto& made = vm30::capi::LiveDriver(driver);
        Require(price_scale, "price_scale");
        Require(amount_scale, "amount_scale");
        Require(send_price_mode, "send_price_mode");
        *price_scale = made.object->GetPriceScale();
        *amount_scale = made.object->GetAmountScale();
        *send_price_mode = made.object->GetSendPriceMode() ? 1 : 0;
    });
}

}  // extern "C"
