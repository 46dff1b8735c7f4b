// One run of the tool: the options every command shares, the driver host
// opened from them, and driver calls whose failures become one line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tool/Arguments.h"
#include "tool/DriverHost.h"
#include "tool/Text.h"

namespace vm30::tool {

// The options given before the command, as typed.
struct CommonOptions {
    DriverHostOptions host;
    std::string config = "0x49";
    std::string channel = "1";
    int responseMs = 0;  // 0: the dispatcher's default
    int byteMs = 0;      // 0: the dispatcher's default
    int retries = -1;    // -1: the dispatcher's default
    std::string replyAddress = "on";
    std::string echo = "auto";
};

class Session {
public:
    Session(const CommonOptions& options, std::string programPath)
        : options_(options), programPath_(std::move(programPath)) {}

    // Loads the module, sets up the line and opens the channel; throws
    // UsageError or OperationError.
    DriverHost& Open();

    // Runs a driver operation; its errors become one line with the line's
    // own account of what failed.
    template <typename F>
    void Call(const std::string& what, F&& operation) {
        try {
            operation(host_->Driver());
        } catch (const vm30::ESerialIO& error) {
            throw OperationError(what + ": " + FromWin1251(error.Message()) + " (" +
                                 host_->LastFailure() + ")");
        } catch (const vm30::Exception& error) {
            throw OperationError(what + ": " + FromWin1251(error.Message()));
        }
    }

    // A readout decodes nothing when the link state is not 1; says so.
    std::string LinkNote();

    [[nodiscard]] std::uint8_t ConfigByte() const;
    [[nodiscard]] const Scales& GetScales() const { return host_->GetScales(); }
    [[nodiscard]] int MoneyDecimals() const;
    [[nodiscard]] int PriceDecimals() const;
    [[nodiscard]] bool OnPort() const { return !options_.host.port.empty(); }
    [[nodiscard]] const CommonOptions& Options() const { return options_; }

private:
    const CommonOptions& options_;
    std::string programPath_;
    std::unique_ptr<DriverHost> host_;
};

// Set once SIGINT or SIGTERM arrived; the long-running commands stop then.
void WatchForInterrupts();
bool Interrupted();

}  // namespace vm30::tool
