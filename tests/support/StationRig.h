// A station in one process, as an integrator assembles it: the driver module
// loaded by name, the serial dispatcher, and one simulated dispenser line on
// a pseudo-terminal per channel.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "dispatcher/SerialDispatcher.h"
#include "driver/VM30.h"
#include "simulator/Line.h"
#include "simulator/PtyServer.h"

namespace vm30::test {

// The built module, bound by name as a host binds it.
class Module {
public:
    using Factory = TVM30* (*)(std::uint8_t, std::uint32_t, PortDispatcher*);

    Module() : handle_(::dlopen(VM30_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) {
            throw std::runtime_error(std::string("cannot load the module: ") + ::dlerror());
        }
        factory_ = reinterpret_cast<Factory>(::dlsym(handle_, "GetVM30"));
        if (factory_ == nullptr) {
            ::dlclose(handle_);
            throw std::runtime_error("the module has no GetVM30");
        }
    }
    ~Module() { ::dlclose(handle_); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    Module(Module&&) = delete;
    Module& operator=(Module&&) = delete;

    // The host owns the object and destroys it with delete.
    [[nodiscard]] std::unique_ptr<TVM30> Create(std::uint8_t config, PortDispatcher& port) const {
        return std::unique_ptr<TVM30>(factory_(config, 0, &port));
    }

private:
    void* handle_;
    Factory factory_ = nullptr;
};

// A line of simulated dispensers served on a pseudo-terminal.
struct SimulatedLine {
    SimulatedLine(const sim::LineConfig& config, const sim::Clock& clock,
                  sim::PtyOptions options = {})
        : line(config, clock), server(line, std::move(options)) {}

    sim::DispenserLine line;
    sim::PtyServer server;
};

// Figures as the simulator counts them, in the units the driver reports.
inline double Litres(std::uint64_t units) { return static_cast<double>(units) / 1e7; }

// The first counter as the driver reads it: the counter's eight upper digits
// (tenths of a litre), so the figure is cut, not rounded, to one decimal.
inline double FirstCounterReading(std::uint64_t volumeTotal) {
    const std::uint64_t tenths = volumeTotal / 1'000'000U;
    return static_cast<double>(tenths) / 10.0;
}

// The second counter the same way: money in 1e-5 units, one decimal shown.
inline double SecondCounterReading(std::uint64_t moneyTotal) {
    const std::uint64_t tenths = moneyTotal / 10'000U;
    return static_cast<double>(tenths) / 10.0;
}

}  // namespace vm30::test
