// What the tool puts together for every command, as a host of the driver
// would: the module loaded by name, the serial dispatcher with the
// channel's line (a device, or the embedded simulated line's
// pseudo-terminal), and one driver object created from the configuration
// byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dispatcher/SerialDispatcher.h"
#include "driver/VM30.h"
#include "protocol/SimulatedLine.h"
#include "tool/FrameDecoder.h"
#include "tool/ModuleLoader.h"

namespace vm30::tool {

struct DriverHostOptions {
    std::string programPath;
    std::string modulePath;  // empty: the default places
    std::uint8_t config = 0x49;
    std::string port;  // empty: the embedded simulator
    std::uint8_t channel = 1;
    bool trace = false;
    station::LineOptions line;
    // The embedded simulated line.
    double simTimeFactor = 10.0;
    double simFlow = 40.0;
    bool simPace = false;
};

class DriverHost {
public:
    // Throws std::runtime_error with one line when a piece cannot be had.
    explicit DriverHost(const DriverHostOptions& options);
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;
    DriverHost(DriverHost&&) = delete;
    DriverHost& operator=(DriverHost&&) = delete;

    [[nodiscard]] TVM30& Driver() { return *driver_; }
    [[nodiscard]] station::SerialDispatcher& Dispatcher() { return *dispatcher_; }
    [[nodiscard]] std::uint8_t Channel() const { return channel_; }
    [[nodiscard]] const Module& LoadedModule() const { return *module_; }
    // Null when a port was given.
    [[nodiscard]] protocol::SimulatedLine* Simulator() { return embedded_.get(); }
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
    std::unique_ptr<protocol::SimulatedLine> embedded_;
    std::unique_ptr<station::SerialDispatcher> dispatcher_;
    TVM30* driver_ = nullptr;
    std::uint8_t channel_;
    std::string device_;
    Scales scales_;
    std::uint8_t lastCode_ = 0;
};

}  // namespace vm30::tool
