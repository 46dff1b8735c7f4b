// The driver's operations, one C function each, in the order of its table.
// Out-parameters are written only when the operation succeeds.
#include <cstddef>
#include <cstring>

#include "capi/Errors.h"
#include "capi/Objects.h"
#include "capi/vm30c.h"

using vm30::capi::Require;

namespace {

// Runs `body` on the driver's object, under the guard and with the driver's
// key for its last error.
template <class Body>
vm30c_status Run(vm30c_driver* driver, Body&& body) noexcept {
    return vm30::capi::Guard(vm30::capi::KeyOf(driver),
                             [&] { body(*vm30::capi::LiveDriver(driver).object); });
}

// The module ignores a link state stored for a channel it has no entry for
// and reads 0 for it, which looks like a line that is down; every other
// call refuses such a channel, and so do these, with the module's words.
void RequireChannel(std::uint8_t channel) {
    if (channel < 1 || channel > vm30::kChannelCount) {
        throw vm30::capi::ArgumentError(
            reinterpret_cast<const char*>(u8"Номер канала выходит за допустимый диапазон (1..20)"));
    }
}

// vm30c_get_state copies the two records byte for byte, so they must have the same layout. The
// compiler checks only the size and the offset of one field; a field changed in one record has to
// be changed in the other as well.
static_assert(sizeof(vm30c_dispenser_state) == sizeof(vm30::DispenserState));
static_assert(offsetof(vm30c_dispenser_state, pump_state) ==
              offsetof(vm30::DispenserState, PumpState));

}  // namespace

extern "C" {

vm30c_status VM30C_CALL vm30c_abstract_entry(vm30c_driver* driver) {
    return Run(driver, [](vm30::TVM30& d) { d.AbstractEntry(); });
}

vm30c_status VM30C_CALL vm30c_get_driver_info(vm30c_driver* driver, const char** text_cp1251,
                                              const char** text_utf8) {
    return Run(driver, [&](vm30::TVM30& d) {
        const char* info = d.GetDriverInfo();
        if (text_cp1251 != nullptr) {
            *text_cp1251 = info;
        }
        if (text_utf8 != nullptr) {
            *text_utf8 = vm30::capi::LiveDriver(driver).infoUtf8;
        }
    });
}

vm30c_status VM30C_CALL vm30c_set_link_state_of(vm30c_driver* driver, uint8_t channel,
                                                uint8_t state) {
    return Run(driver, [&](vm30::TVM30& d) {
        RequireChannel(channel);
        d.SetLinkStateOf(channel, state);
    });
}

vm30c_status VM30C_CALL vm30c_get_link_state_of(vm30c_driver* driver, uint8_t channel,
                                                uint8_t* state) {
    return Run(driver, [&](vm30::TVM30& d) {
        RequireChannel(channel);
        Require(state, "state");
        *state = d.GetLinkStateOf(channel);
    });
}

vm30c_status VM30C_CALL vm30c_stop_dispenser(vm30c_driver* driver, int32_t channel,
                                             int32_t dispenser) {
    // The driver's last argument is fixed at 0 and C callers are not offered it.
    return Run(driver, [&](vm30::TVM30& d) { d.StopDispenser(channel, dispenser, 0); });
}

vm30c_status VM30C_CALL vm30c_idle_call(vm30c_driver* driver) {
    return Run(driver, [](vm30::TVM30& d) { d.IdleCall(); });
}

vm30c_status VM30C_CALL vm30c_read_delivery_pair(vm30c_driver* driver, int32_t channel,
                                                 int32_t dispenser, double* volume, double* money) {
    return Run(driver, [&](vm30::TVM30& d) {
        Require(volume, "volume");
        Require(money, "money");
        // The driver fills locals through references. If it raises after setting only one, the
        // caller's two values are still the old ones.
        double v = 0;
        double m = 0;
        d.ReadDeliveryPair(channel, dispenser, v, m);
        *volume = v;
        *money = m;
    });
}

vm30c_status VM30C_CALL vm30c_read_totals(vm30c_driver* driver, int32_t channel, int32_t dispenser,
                                          int32_t nozzle, double* volume_total,
                                          double* money_total) {
    return Run(driver, [&](vm30::TVM30& d) {
        Require(volume_total, "volume_total");
        Require(money_total, "money_total");
        double first = 0;
        double second = 0;
        // The first reference becomes the volume total and the second the money total; swapping
        // them would compile without complaint, as both are doubles.
        d.ReadTotals(channel, dispenser, nozzle, first, second, 0, 0);
        *volume_total = first;
        *money_total = second;
    });
}

vm30c_status VM30C_CALL vm30c_set_total(vm30c_driver* driver, int32_t channel, int32_t dispenser,
                                        int32_t nozzle, double value) {
    return Run(driver,
               [&](vm30::TVM30& d) { d.SetTotal(channel, dispenser, nozzle, value, 0, 0, 0); });
}

vm30c_status VM30C_CALL vm30c_read_delivery(vm30c_driver* driver, int32_t channel,
                                            int32_t dispenser, double* volume, double* money) {
    return Run(driver, [&](vm30::TVM30& d) {
        Require(volume, "volume");
        Require(money, "money");
        double m = 0;
        // Unlike ReadDeliveryPair, this returns the volume and fills only the money by reference.
        // It is a statement of its own, so that m is read after the call.
        const double v = d.ReadDelivery(channel, dispenser, m);
        *volume = v;
        *money = m;
    });
}

vm30c_status VM30C_CALL vm30c_get_state_code(vm30c_driver* driver, uint8_t channel,
                                             uint8_t dispenser, uint8_t* status_byte) {
    return Run(driver, [&](vm30::TVM30& d) {
        Require(status_byte, "status_byte");
        *status_byte = d.GetStateCode(channel, dispenser);
    });
}

vm30c_status VM30C_CALL vm30c_set_price(vm30c_driver* driver, int32_t channel, int32_t dispenser,
                                        int32_t nozzle, int32_t level, double price) {
    // The driver takes a fixed 0 between level and price, so the arguments do not line up one to
    // one with the C function's.
    return Run(driver,
               [&](vm30::TVM30& d) { d.SetPrice(channel, dispenser, nozzle, level, 0, price); });
}

vm30c_status VM30C_CALL vm30c_select_price_level(vm30c_driver* driver, int32_t channel,
                                                 int32_t dispenser, int32_t level,
                                                 int32_t* result) {
    return Run(driver, [&](vm30::TVM30& d) {
        // `result` receives whatever the driver returned. The status tells only whether an error
        // was raised, so a caller has to look at both.
        Require(result, "result");
        *result = d.SelectPriceLevel(channel, dispenser, level);
    });
}

vm30c_status VM30C_CALL vm30c_preset_volume(vm30c_driver* driver, int32_t channel,
                                            int32_t dispenser, double volume) {
    // Two fixed zeros stand before the volume; vm30c_preset_amount passes its amount in the same
    // place.
    return Run(driver, [&](vm30::TVM30& d) { d.PresetVolume(channel, dispenser, 0, 0, volume); });
}

vm30c_status VM30C_CALL vm30c_preset_amount(vm30c_driver* driver, int32_t channel,
                                            int32_t dispenser, double amount) {
    return Run(driver, [&](vm30::TVM30& d) { d.PresetAmount(channel, dispenser, 0, 0, amount); });
}

vm30c_status VM30C_CALL vm30c_start_dispenser(vm30c_driver* driver, int32_t channel,
                                              int32_t dispenser, int32_t* result) {
    return Run(driver, [&](vm30::TVM30& d) {
        Require(result, "result");
        *result = d.StartDispenser(channel, dispenser, 0);
    });
}

vm30c_status VM30C_CALL vm30c_open_channel(vm30c_driver* driver, int32_t channel, int32_t* result) {
    return Run(driver, [&](vm30::TVM30& d) {
        Require(result, "result");
        *result = d.OpenChannel(channel);
    });
}

vm30c_status VM30C_CALL vm30c_zero_result_call(vm30c_driver* driver, int32_t* result) {
    return Run(driver, [&](vm30::TVM30& d) {
        Require(result, "result");
        *result = d.ZeroResultCall(0, 0, 0);
    });
}

vm30c_status VM30C_CALL vm30c_ignored_call(vm30c_driver* driver) {
    return Run(driver, [](vm30::TVM30& d) { d.IgnoredCall(0, 0, 0, 0); });
}

vm30c_status VM30C_CALL vm30c_start_dispenser_ex(vm30c_driver* driver, int32_t channel,
                                                 int32_t dispenser, int32_t* result) {
    return Run(driver, [&](vm30::TVM30& d) {
        Require(result, "result");
        *result = d.StartDispenserEx(channel, dispenser, 0, 0);
    });
}

vm30c_status VM30C_CALL vm30c_get_option(vm30c_driver* driver, int32_t option, int32_t* value,
                                         uint8_t* known) {
    return Run(driver, [&](vm30::TVM30& d) {
        Require(value, "value");
        Require(known, "known");
        // The caller's value goes in as the starting point, so it must be initialised. If it holds
        // 7 and GetOption returns false without touching v, the caller gets 7 back with *known 0
        // and status OK: an unknown option is not an error by itself.
        std::int32_t v = *value;
        const bool found = d.GetOption(option, v);
        *value = v;
        *known = found ? 1 : 0;
    });
}

vm30c_status VM30C_CALL vm30c_get_state(vm30c_driver* driver, uint8_t channel, uint8_t dispenser,
                                        vm30c_dispenser_state* state) {
    return Run(driver, [&](vm30::TVM30& d) {
        Require(state, "state");
        // The caller's record, so that the bytes the driver never writes
        // stay as the caller had them.
        vm30::DispenserState record{};
        // Copied rather than accessed through a cast pointer, since the two are unrelated types to
        // the compiler. The caller must fill in the record before the call, because all its bytes
        // are read here.
        std::memcpy(&record, state, sizeof record);
        d.GetState(channel, dispenser, 0, record);
        // Not reached when GetState raises: whatever it had written went to the local record.
        std::memcpy(state, &record, sizeof record);
    });
}

vm30c_status VM30C_CALL vm30c_stop_dispenser_ex(vm30c_driver* driver, int32_t channel,
                                                int32_t dispenser, uint8_t extra) {
    // `extra` comes from the caller, while the argument before it is fixed at 0.
    return Run(driver, [&](vm30::TVM30& d) { d.StopDispenserEx(channel, dispenser, 0, extra); });
}

}  // extern "C"
