// The embedded simulator behind vm30c_simulator_*: the only file of vm30c
// that knows the simulator. A line of simulated dispensers on a
// pseudo-terminal in this process; POSIX only.
#include <chrono>
#include <memory>
#include <string>

#include "capi/Errors.h"
#include "capi/vm30c.h"

#if !defined(_WIN32)
#include <system_error>

#include "simulator/DefaultPrices.h"
#include "simulator/Line.h"
#include "simulator/PtyServer.h"
#endif

using vm30::capi::ArgumentError;
using vm30::capi::Guard;
using vm30::capi::Require;

#if !defined(_WIN32)

struct vm30c_simulator {
    vm30c_simulator(const vm30::sim::LineConfig& config, const vm30::sim::PtyOptions& options)
        : line(config), server(line, options), path(server.DevicePath()) {
        vm30::sim::SetDefaultPrices(line);  // a delivery without a price set still costs money
    }
    vm30::sim::DispenserLine line;
    vm30::sim::PtyServer server;
    std::string path;
};

namespace {

vm30::sim::LineConfig ConfigOf(const vm30c_simulator_options& options) {
    auto config = vm30::sim::LineConfig::FromDriverConfig(options.config);
    if (options.dispensers != 0) {
        config.dispensers.clear();
        for (int n = 1; n <= 32; ++n) {
            if ((options.dispensers >> static_cast<unsigned>(n - 1) & 1U) != 0) {
                config.dispensers.push_back(n);
            }
        }
    }
    if (!(options.time_factor > 0) || !(options.flow_litres_per_minute > 0)) {
        throw ArgumentError("time_factor and flow_litres_per_minute must be above 0");
    }
    if (options.auto_lift_nozzle < 0 || options.auto_lift_nozzle > 6) {
        throw ArgumentError("auto_lift_nozzle must be 0..6");
    }
    config.timeFactor = options.time_factor;
    config.flowLitresPerMinute = options.flow_litres_per_minute;
    config.autoLiftNozzle = options.auto_lift_nozzle;
    if (const auto problem = config.Problem()) {
        throw ArgumentError(*problem);
    }
    return config;
}

void RequireDispenser(const vm30c_simulator& line, int32_t dispenser) {
    if (!line.line.Has(dispenser)) {
        throw ArgumentError("dispenser " + std::to_string(dispenser) + " is not on the line");
    }
}

vm30::sim::FaultKind FaultKindOf(int32_t kind) {
    if (kind < VM30C_FAULT_NONE || kind > VM30C_FAULT_SLOW_BYTES) {
        throw ArgumentError("fault kind " + std::to_string(kind) + " is outside 0..6");
    }
    // The C codes follow the simulator's own order.
    return vm30::protocol::kFaultKinds[static_cast<std::size_t>(kind)].kind;
}

}  // namespace

extern "C" {

vm30c_status VM30C_CALL vm30c_simulator_line(const vm30c_simulator_options* options,
                                             vm30c_simulator** line) {
    return Guard(0, [&] {
        Require(line, "line");
        vm30c_simulator_options chosen{};
        vm30c_simulator_default_options(&chosen);
        if (options != nullptr) {
            chosen = *options;
        }
        vm30::sim::PtyOptions pty;
        pty.pace = chosen.pace != 0;
        try {
            *line = new vm30c_simulator(ConfigOf(chosen), pty);
        } catch (const std::system_error& error) {
            throw std::runtime_error(std::string("cannot start the simulator line: ") +
                                     error.what());
        }
    });
}

vm30c_status VM30C_CALL vm30c_simulator_device_path(const vm30c_simulator* line,
                                                    const char** path) {
    return Guard(0, [&] {
        Require(line, "line");
        Require(static_cast<const void*>(path), "path");
        *path = line->path.c_str();
    });
}

vm30c_status VM30C_CALL vm30c_simulator_lift_nozzle(vm30c_simulator* line, int32_t dispenser,
                                                    int32_t nozzle) {
    return Guard(0, [&] {
        Require(line, "line");
        RequireDispenser(*line, dispenser);
        if (nozzle < 1 || nozzle > 6) {
            throw ArgumentError("nozzle " + std::to_string(nozzle) + " is outside 1..6");
        }
        line->line.LiftNozzle(dispenser, nozzle);
    });
}

vm30c_status VM30C_CALL vm30c_simulator_hang_up(vm30c_simulator* line, int32_t dispenser) {
    return Guard(0, [&] {
        Require(line, "line");
        RequireDispenser(*line, dispenser);
        line->line.HangUp(dispenser);
    });
}

vm30c_status VM30C_CALL vm30c_simulator_set_fault(vm30c_simulator* line, int32_t dispenser,
                                                  int32_t kind, int32_t count, int32_t bytes,
                                                  uint32_t delay_ms) {
    return Guard(0, [&] {
        Require(line, "line");
        vm30::sim::Fault fault;
        fault.kind = FaultKindOf(kind);
        fault.count = count;
        fault.bytes = bytes;
        fault.delay = std::chrono::milliseconds(delay_ms);
        if (dispenser == 0) {
            line->line.SetLineFault(fault);
        } else {
            RequireDispenser(*line, dispenser);
            line->line.SetFault(dispenser, fault);
        }
    });
}

vm30c_status VM30C_CALL vm30c_simulator_clear_faults(vm30c_simulator* line) {
    return Guard(0, [&] {
        Require(line, "line");
        line->line.ClearFaults();
    });
}

vm30c_status VM30C_CALL vm30c_simulator_read(vm30c_simulator* line, int32_t dispenser,
                                             vm30c_simulated_dispenser* dispenser_out) {
    return Guard(0, [&] {
        Require(line, "line");
        Require(dispenser_out, "dispenser_out");
        RequireDispenser(*line, dispenser);
        const auto view = line->line.View(dispenser);
        dispenser_out->pump_state = static_cast<std::uint8_t>(view->state);
        dispenser_out->host_status = view->hostStatus;
        dispenser_out->nozzle_out = view->nozzleOut;
        dispenser_out->volume = view->volume;
        dispenser_out->money = view->money;
    });
}

vm30c_status VM30C_CALL vm30c_simulator_close(vm30c_simulator* line) {
    return Guard(0, [&] {
        Require(line, "line");
        delete line;
    });
}

}  // extern "C"

#else

struct vm30c_simulator {};

namespace {

[[noreturn]] void NoSimulator() {
    throw std::runtime_error("no embedded simulator on this platform: it needs pseudo-terminals");
}

}  // namespace

extern "C" {

vm30c_status VM30C_CALL vm30c_simulator_line(const vm30c_simulator_options*, vm30c_simulator**) {
    return Guard(0, [] { NoSimulator(); });
}
vm30c_status VM30C_CALL vm30c_simulator_device_path(const vm30c_simulator*, const char**) {
    return Guard(0, [] { NoSimulator(); });
}
vm30c_status VM30C_CALL vm30c_simulator_lift_nozzle(vm30c_simulator*, int32_t, int32_t) {
    return Guard(0, [] { NoSimulator(); });
}
vm30c_status VM30C_CALL vm30c_simulator_hang_up(vm30c_simulator*, int32_t) {
    return Guard(0, [] { NoSimulator(); });
}
vm30c_status VM30C_CALL vm30c_simulator_set_fault(vm30c_simulator*, int32_t, int32_t, int32_t,
                                                  int32_t, uint32_t) {
    return Guard(0, [] { NoSimulator(); });
}
vm30c_status VM30C_CALL vm30c_simulator_clear_faults(vm30c_simulator*) {
    return Guard(0, [] { NoSimulator(); });
}
vm30c_status VM30C_CALL vm30c_simulator_read(vm30c_simulator*, int32_t,
                                             vm30c_simulated_dispenser*) {
    return Guard(0, [] { NoSimulator(); });
}
vm30c_status VM30C_CALL vm30c_simulator_close(vm30c_simulator*) {
    return Guard(0, [] { NoSimulator(); });
}

}  // extern "C"

#endif

extern "C" vm30c_status VM30C_CALL
vm30c_simulator_default_options(vm30c_simulator_options* options) {
    return Guard(0, [&] {
        Require(options, "options");
        *options = vm30c_simulator_options{};
        options->config = 0x49;  // PriceScale 10, AmountScale 100
        options->time_factor = 1.0;
        options->flow_litres_per_minute = 40.0;
        options->auto_lift_nozzle = 1;
    });
}
