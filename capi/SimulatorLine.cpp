// The embedded simulator behind vm30c_simulator_*: the only file of vm30c
// that knows the simulator. A line of simulated dispensers on a
// pseudo-terminal in this process (POSIX; elsewhere starting one fails with its reason).
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "capi/Errors.h"
#include "capi/Handles.h"
#include "capi/vm30c.h"
#include "protocol/SimulatedLine.h"

using vm30::capi::ArgumentError;
using vm30::capi::Guard;
using vm30::capi::Require;

namespace {

struct Line {
    std::unique_ptr<vm30::protocol::SimulatedLine> line;
    std::string path;
};

constexpr auto kLine = vm30::capi::HandleKind::SimulatorLine;

Line& LiveLine(const vm30c_simulator* handle) {
    return vm30::capi::Live<Line>(kLine, handle, "line");
}

// Inclusive upper limit: vm30c_simulator_set_adapter accepts 1000 and rejects 1001.
constexpr std::uint32_t kLongestAdapterLatencyMs = 1000;

// Translates the C options into the simulator's own and throws ArgumentError for a value out of
// range, so vm30c_simulator_line rejects it before any line is started.
vm30::protocol::SimulatedLineOptions OptionsOf(const vm30c_simulator_options& options) {
    vm30::protocol::SimulatedLineOptions chosen;
    chosen.config = options.config;
    // Bit n-1 selects dispenser n: a mask of 0x5 gives the list {1, 3}. A mask of 0 leaves the
    // list empty, which is how the header's "all 32" is passed on. The shift stays within 0..31,
    // valid for a 32-bit mask.
    for (int n = 1; n <= 32; ++n) {
        if ((options.dispensers >> static_cast<unsigned>(n - 1) & 1U) != 0) {
            chosen.dispensers.push_back(n);
        }
    }
    // Written as !(x > 0) rather than x <= 0 because every comparison with NaN is false: this form
    // rejects NaN together with zero and negative values.
    if (!(options.time_factor > 0) || !(options.flow_litres_per_minute > 0)) {
        throw ArgumentError("time_factor and flow_litres_per_minute must be above 0");
    }
    if (options.auto_lift_nozzle < 0 || options.auto_lift_nozzle > 6) {
        throw ArgumentError("auto_lift_nozzle must be 0..6");
    }
    chosen.timeFactor = options.time_factor;
    chosen.flowLitresPerMinute = options.flow_litres_per_minute;
    chosen.autoLiftNozzle = options.auto_lift_nozzle;
    chosen.pace = options.pace != 0;
    return chosen;
}

// The line names what it does not have (a dispenser, a nozzle) with
// std::invalid_argument: for a host that is a bad argument.
template <typename Action>
void OnLine(vm30c_simulator* line, Action&& action) {
    Line& live = LiveLine(line);
    try {
        action(*live.line);
    } catch (const std::invalid_argument& error) {
        throw ArgumentError(error.what());
    }
}

vm30::protocol::FaultKind FaultKindOf(int32_t kind) {
    // This check also bounds the table index below: a negative kind cast to std::size_t would
    // become a huge index.
    if (kind < VM30C_FAULT_NONE || kind > VM30C_FAULT_FOREIGN_ADDRESS) {
        throw ArgumentError("fault kind " + std::to_string(kind) + " is outside 0..8");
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
        const auto lineOptions = OptionsOf(chosen);
        std::unique_ptr<vm30::protocol::SimulatedLine> started;
        try {
            started = vm30::protocol::StartSimulatedLine(lineOptions);
        } catch (const std::invalid_argument& error) {
            throw ArgumentError(error.what());
        }
        auto made = std::make_unique<Line>(Line{std::move(started), {}});
        made->path = made->line->DevicePath();
        *line = vm30::capi::HandleOf<vm30c_simulator>(vm30::capi::AddHandle(kLine, made.get()));
        static_cast<void>(made.release());  // the table holds it now
    });
}

vm30c_status VM30C_CALL vm30c_simulator_device_path(const vm30c_simulator* line,
                                                    const char** path) {
    return Guard(0, [&] {
        const Line& live = LiveLine(line);
        Require(static_cast<const void*>(path), "path");
        *path = live.path.c_str();
    });
}

vm30c_status VM30C_CALL vm30c_simulator_lift_nozzle(vm30c_simulator* line, int32_t dispenser,
                                                    int32_t nozzle) {
    return Guard(0, [&] {
        OnLine(line, [&](vm30::protocol::SimulatedLine& l) { l.LiftNozzle(dispenser, nozzle); });
    });
}

vm30c_status VM30C_CALL vm30c_simulator_hang_up(vm30c_simulator* line, int32_t dispenser) {
    return Guard(
        0, [&] { OnLine(line, [&](vm30::protocol::SimulatedLine& l) { l.HangUp(dispenser); }); });
}

// Builds and checks the whole fault before touching the line, so a bad kind or address is reported
// first, even when the line is null, and the faults already set stay as they are.
vm30c_status VM30C_CALL vm30c_simulator_set_fault(vm30c_simulator* line, int32_t dispenser,
                                                  int32_t kind, int32_t count, int32_t bytes,
                                                  uint32_t delay_ms) {
    return Guard(0, [&] {
        vm30::protocol::Fault fault;
        fault.kind = FaultKindOf(kind);
        fault.count = count;
        if (fault.kind == vm30::protocol::FaultKind::ForeignAddress) {
            // There `bytes` names the dispenser the reply claims.
            if (bytes < 0 || bytes > 32) {
                throw ArgumentError("the address a foreign reply claims, " + std::to_string(bytes) +
                                    ", is outside 0..32");
            }
            fault.replyFrom = bytes;
        } else {
            fault.bytes = bytes;
        }
        fault.delay = std::chrono::milliseconds(delay_ms);
        OnLine(line, [&](vm30::protocol::SimulatedLine& l) {
            // 0 is no dispenser number here but selects the whole line; any other value goes to
            // SetFault for that one dispenser.
            if (dispenser == 0) {
                l.SetLineFault(fault);
            } else {
                l.SetFault(dispenser, fault);
            }
        });
    });
}

vm30c_status VM30C_CALL vm30c_simulator_clear_faults(vm30c_simulator* line) {
    return Guard(0,
                 [&] { OnLine(line, [](vm30::protocol::SimulatedLine& l) { l.ClearFaults(); }); });
}

vm30c_status VM30C_CALL vm30c_simulator_set_adapter(vm30c_simulator* line, uint8_t echo,
                                                    uint32_t latency_ms) {
    return Guard(0, [&] {
        if (latency_ms > kLongestAdapterLatencyMs) {
            throw ArgumentError("adapter latency of " + std::to_string(latency_ms) +
                                " ms is outside 0..1000");
        }
        // The initialisers follow the member order of AdapterModel, echo before latency. Any
        // non-zero echo switches it on.
        const vm30::protocol::AdapterModel adapter{echo != 0,
                                                   std::chrono::milliseconds(latency_ms)};
        OnLine(line, [&](vm30::protocol::SimulatedLine& l) { l.SetAdapter(adapter); });
    });
}

vm30c_status VM30C_CALL vm30c_simulator_read(vm30c_simulator* line, int32_t dispenser,
                                             vm30c_simulated_dispenser* dispenser_out) {
    return Guard(0, [&] {
        Require(dispenser_out, "dispenser_out");
        OnLine(line, [&](vm30::protocol::SimulatedLine& l) {
            // The state is read into a local first: if the dispenser is not on the line, Read
            // throws and the host's struct keeps its old contents.
            const auto view = l.Read(dispenser);
            dispenser_out->pump_state = static_cast<std::uint8_t>(view.state);
            dispenser_out->host_status = view.hostStatus;
            dispenser_out->nozzle_out = view.nozzleOut;
            dispenser_out->volume = view.volume;
            dispenser_out->money = view.money;
        });
    });
}

vm30c_status VM30C_CALL vm30c_simulator_close(vm30c_simulator* line) {
    return Guard(0, [&] {
        Line& live = LiveLine(line);
        vm30::capi::RemoveHandle(kLine, vm30::capi::ValueOf(line));
        delete &live;
    });
}

}  // extern "C"

extern "C" vm30c_status VM30C_CALL
vm30c_simulator_default_options(vm30c_simulator_options* options) {
    return Guard(0, [&] {
        Require(options, "options");
        *options = vm30c_simulator_options{};
        // The fields not set from here on keep the zero of the line above: dispensers 0 puts all
        // 32 on the line, and pace 0 leaves sending unpaced.
        options->config = 0x49;  // PriceScale 10, AmountScale 100
        options->time_factor = 1.0;
        options->flow_litres_per_minute = 40.0;
        options->auto_lift_nozzle = 1;
    });
}
