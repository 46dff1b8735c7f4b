// What the tool puts together for every command, as a host would: the
// module loaded by name, the serial dispatcher with the channel's line (a
// device, or the embedded simulator's pseudo-terminal), and one driver
// object created from the configuration byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dispatcher/SerialDispatcher.h"
#include "driver/VM30.h"
#include "simulator/Line.h"
#include "tool/EmbeddedLine.h"
#include "tool/FrameDecoder.h"
#include "tool/ModuleLoader.h"

namespace vm30::tool {

struct StationOptions {
    std::string programPath;
    std::string modulePath;  // empty: the default places
    std::uint8_t config = 0x49;
    std::string port;  // empty: the embedded simulator
    std::uint8_t channel = 1;
    bool trace = false;
    station::LineOptions line;
    // The embedded simulator.
    double simTimeFactor = 10.0;
    double simFlow = 40.0;
    bool simPace = false;
};

class Station {
public:
    // Throws std::runtime_error with one line when a piece cannot be had.
    explicit Station(const StationOptions& options);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;
    Station(Station&&) = delete;
    Station& operator=(Station&&) = delete;

    [[nodiscard]] TVM30& Driver() { return *driver_; }
    [[nodiscard]] station::SerialDispatcher& Dispatcher() { return *dispatcher_; }
    [[nodiscard]] std::uint8_t Channel() const { return channel_; }
    [[nodiscard]] const Module& LoadedModule() const { return *module_; }
    // Null when a port was given.
    [[nodiscard]] sim::DispenserLine* Simulator() {
        return embedded_ ? &embedded_->Dispensers() : nullptr;
    }
    [[nodiscard]] const std::string& Device() const { return device_; }
    [[nodiscard]] const Scales& GetScales() const { return scales_; }

    // The driver's OpenChannel; throws std::runtime_error when the line
    // cannot be set up.
    void OpenChannel();
    // Why the channel's last exchange failed, for the one line a user sees.
    [[nodiscard]] std::string LastFailure();

private:
    void Trace(const station::TraceEvent& event);
    std::string TraceReply(const station::TraceEvent& event);

    std::unique_ptr<Module> module_;
    std::unique_ptr<EmbeddedLine> embedded_;
    std::unique_ptr<station::SerialDispatcher> dispatcher_;
    TVM30* driver_ = nullptr;
    std::uint8_t channel_;
    std::string device_;
    Scales scales_;
    std::uint8_t lastCode_ = 0;
};

}  // namespace vm30::tool
