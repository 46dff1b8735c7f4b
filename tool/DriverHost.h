// What the tool puts together for every command, as a host of the driver
// would: the module loaded by name, the serial dispatcher with the
// channel's line (a device, or the embedded simulated line's
// pseudo-terminal), and one driver object created from the configuration
// byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher/SerialDispatcher.h"
#include "driver/ModuleLoader.h"
#include "driver/VM30.h"
#include "protocol/SimulatedLine.h"
#include "tool/FrameDecoder.h"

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

struct ModuleIdentity {
    std::string path;
    std::string identification;  // in the terminal's encoding
};

// Loads the module a run would load and asks a driver object for its
// identification text; no line is opened. Throws std::runtime_error.
ModuleIdentity IdentifyModule(const DriverHostOptions& options, const std::string& programPath,
                              std::uint8_t config);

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
    [[nodiscard]] const DriverModule& LoadedModule() const { return *module_; }
    // Null when a port was given.
    [[nodiscard]] protocol::SimulatedLine* Simulator() { return embedded_.get(); }
    [[nodiscard]] const std::string& Device() const { return device_; }
    [[nodiscard]] const Scales& GetScales() const { return scales_; }

    // The driver's OpenChannel; throws std::runtime_error when the line
    // cannot be set up.
    void OpenChannel();
    // Why the channel's last exchange failed, for the one line a user sees.
    [[nodiscard]] std::string LastFailure();
    [[nodiscard]] bool LastExchangeCancelled();

    // The frames on the line as they went: how many requests were sent in
    // all, and the exchanges since the last ForgetExchanges (the reply
    // empty when none was accepted). What the tool prints of a value it
    // sent or read is taken from these.
    struct Exchange {
        std::vector<std::uint8_t> request;
        std::vector<std::uint8_t> reply;
    };
    [[nodiscard]] std::uint64_t SentFrames() const { return sentFrames_; }
    [[nodiscard]] const std::vector<Exchange>& Exchanges() const { return exchanges_; }
    void ForgetExchanges() { exchanges_.clear(); }

private:
    void Record(const station::TraceEvent& event);
    void Trace(const station::TraceEvent& event);
    std::string TraceReply(const station::TraceEvent& event);

    std::unique_ptr<DriverModule> module_;
    std::unique_ptr<protocol::SimulatedLine> embedded_;
    std::unique_ptr<station::SerialDispatcher> dispatcher_;
    TVM30* driver_ = nullptr;
    std::uint8_t channel_;
    std::string device_;
    Scales scales_;
    std::uint8_t lastCode_ = 0;
    bool trace_ = false;
    std::uint64_t sentFrames_ = 0;
    std::vector<Exchange> exchanges_;
};

}  // namespace vm30::tool
