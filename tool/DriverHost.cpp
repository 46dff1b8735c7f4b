// The tool as a host: module, serial dispatcher, line and driver object.
#include "tool/DriverHost.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "dispatcher/FailureCodes.h"
#include "protocol/Commands.h"
#include "protocol/Hex.h"
#include "tool/Text.h"

namespace vm30::tool {

namespace {

#ifdef VM30_BUILD_MODULE_PATH
constexpr const char* kBuildModulePath = VM30_BUILD_MODULE_PATH;
#else
constexpr const char* kBuildModulePath = nullptr;
#endif

std::unique_ptr<DriverModule> LoadFirst(const DriverHostOptions& options) {
    if (!options.modulePath.empty()) {
        if (!std::filesystem::exists(options.modulePath)) {
            throw std::runtime_error("module " + options.modulePath + " does not exist");
        }
        return std::make_unique<DriverModule>(options.modulePath);
    }
    const auto paths = ModuleSearchPaths(options.programPath, kBuildModulePath);
    for (const auto& path : paths) {
        // The plain file name is left to the system's own search.
        if (path == ModuleFileName() || std::filesystem::exists(path)) {
            try {
                return std::make_unique<DriverModule>(path);
            } catch (const std::runtime_error&) {
                if (&path == &paths.back()) {
                    break;
                }
            }
        }
    }
    throw std::runtime_error(std::string("cannot find the module ") + ModuleFileName() +
                             " beside the tool or in the build tree; give --module PATH");
}

std::unique_ptr<protocol::SimulatedLine> StartEmbeddedLine(const DriverHostOptions& options) {
    protocol::SimulatedLineOptions line;
    // The simulator gets the same configuration byte as the driver, so both ends work from the
    // same settings.
    line.config = options.config;
    line.timeFactor = options.simTimeFactor;
    line.flowLitresPerMinute = options.simFlow;
    line.pace = options.simPace;
    try {
        return protocol::StartSimulatedLine(line);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string(error.what()) +
                                 "; give the dispenser line with --port");
    }
}

}  // namespace

// Creates a driver just to read its text: no line is assigned and no channel opened, so it works
// without a dispenser.
ModuleIdentity IdentifyModule(const DriverHostOptions& options, const std::string& programPath,
                              std::uint8_t config) {
    // LoadFirst looks for the program path inside the options, which are const here, so a copy
    // carries it.
    DriverHostOptions withPath = options;
    withPath.programPath = programPath;
    const auto module = LoadFirst(withPath);
    station::SerialDispatcher dispatcher(options.line);
    TVM30* driver = module->Factory()(config, 0, &dispatcher);
    if (driver == nullptr) {
        throw std::runtime_error("the module's GetVM30 returned no driver object");
    }
    ModuleIdentity identity{module->Path(), FromWin1251(driver->GetDriverInfo())};
    delete driver;  // before the module that holds its code goes
    return identity;
}

// If this throws, the destructor does not run and just the members already built are released. The
// checks that throw all come before a usable driver exists, so no driver is left behind.
DriverHost::DriverHost(const DriverHostOptions& options)
    : module_(LoadFirst(options)), channel_(options.channel) {
    dispatcher_ = std::make_unique<station::SerialDispatcher>(options.line);
    if (options.port.empty()) {
        embedded_ = StartEmbeddedLine(options);
        device_ = embedded_->DevicePath();
    } else {
        device_ = options.port;
    }
    // The line has to be assigned before the driver is created, so that the driver starts with a
    // dispatcher that knows its channel.
    if (const auto code = dispatcher_->AssignLine(channel_, device_); code != 0) {
        throw std::runtime_error("cannot assign " + device_ + " to channel " +
                                 std::to_string(channel_) + ": " + station::DescribeFailure(code));
    }
    trace_ = options.trace;
    // Set before the driver is created, so exchanges are recorded from its first one. The hook
    // holds this object's address, so the object must stay where it is while the dispatcher lives.
    dispatcher_->SetTraceHook([this](const station::TraceEvent& event) { Record(event); });
    driver_ = module_->Factory()(options.config, 0, dispatcher_.get());
    if (driver_ == nullptr) {
        throw std::runtime_error("the module's GetVM30 returned no driver object");
    }
    // The scales as the driver derives them from the byte.
    scales_.priceScale = driver_->GetPriceScale();
    scales_.amountScale = driver_->GetAmountScale();
}

DriverHost::~DriverHost() {
    // The driver's code lives in the module: destroy it before unloading,
    // and before the dispatcher it refers to.
    delete driver_;
    // The dispatcher goes before the simulated line whose device it was assigned, and the module
    // last.
    dispatcher_.reset();
    embedded_.reset();
    module_.reset();
}

void DriverHost::OpenChannel() {
    const std::int32_t result = driver_->OpenChannel(channel_);
    if (result != 0) {
        throw std::runtime_error("cannot open " + dispatcher_->DescribeFailure(channel_, result));
    }
}

// Describes the channel's latest failure code, so call it before another exchange replaces that
// code.
std::string DriverHost::LastFailure() {
    return dispatcher_->DescribeFailure(channel_, dispatcher_->GetLastFailure(channel_));
}

bool DriverHost::LastExchangeCancelled() {
    return dispatcher_->GetLastFailure(channel_) == station::Code(station::Failure::Cancelled);
}

void DriverHost::Record(const station::TraceEvent& event) {
    const std::span<const std::uint8_t> bytes(event.bytes, event.count);
    if (event.probe) {
        // The dispatcher's own state request: not one of the command's.
    } else if (event.direction == station::TraceDirection::Sent) {
        ++sentFrames_;
        if (exchanges_.size() < 64) {  // a command makes a handful
            exchanges_.push_back({{bytes.begin(), bytes.end()}, {}});
        }
    } else if (event.direction == station::TraceDirection::Received && event.failure == 0 &&
               !exchanges_.empty()) {
        exchanges_.back().reply.assign(bytes.begin(), bytes.end());
    }
    if (trace_) {
        Trace(event);
    }
}

// The dispatcher learns a line's echo with a state request.
constexpr std::uint8_t kProbeCode = 0x0F;

// On standard error: standard output carries only the results.
void DriverHost::Trace(const station::TraceEvent& event) {
    char head[64];
    std::snprintf(head, sizeof head, "trace ch%u ", unsigned{event.channel});
    std::string line = head;
    if (event.direction == station::TraceDirection::Sent) {
        if (!event.probe) {
            lastCode_ = event.count > 2 ? event.bytes[2] : 0;
        }
        const std::span<const std::uint8_t> bytes(event.bytes, event.count);
        line += "-> " + protocol::Hex(bytes) + "   " + ExplainFrame(bytes, scales_).summary;
        if (event.probe) {
            line += " (the dispatcher learns whether the line echoes)";
        }
    } else if (event.direction == station::TraceDirection::LineSetUp) {
        line += std::string("line set up: low latency ") +
                (event.lowLatency ? "on" : "not supported by the device");
    } else {
        line += TraceReply(event);
    }
    std::cerr << line << std::endl;
}

// A reply, or a frame set aside while the dispatcher went on collecting.
std::string DriverHost::TraceReply(const station::TraceEvent& event) {
    const std::span<const std::uint8_t> bytes(event.bytes, event.count);
    const bool skipped = event.direction == station::TraceDirection::Skipped;
    std::string line = skipped ? "<- (skipped) " : "<- ";
    if (skipped && event.skipped == station::SkipReason::Echo) {
        return line + protocol::Hex(bytes) + "   echo of the request";
    }
    if (event.failure == station::Code(station::Failure::ForeignReply) && event.count > 1) {
        // The address byte carries the dispenser number as two decimal digits.
        char from[80];
        std::snprintf(from, sizeof from, "   reply from dispenser %X to another request",
                      unsigned{event.bytes[1]});
        return line + protocol::Hex(bytes) + from;
    }
    const double ms = std::chrono::duration<double, std::milli>(event.roundTrip).count();
    char timing[48];
    std::snprintf(timing, sizeof timing, " (%.1f ms)", ms);
    if (event.count == 0) {
        return line + "nothing: " + station::DescribeFailure(event.failure) + timing;
    }
    line +=
        protocol::Hex(bytes) + "   " +
        ExplainFrame(bytes, scales_, protocol::FindCommand(event.probe ? kProbeCode : lastCode_))
            .summary +
        timing;
    if (event.failure != 0) {
        line += " -- " + std::string(station::DescribeFailure(event.failure));
    }
    if (event.noiseDiscarded > 0) {
        line += " [" + std::to_string(event.noiseDiscarded) + " noise bytes dropped]";
    }
    return line;
}

}  // namespace vm30::tool
