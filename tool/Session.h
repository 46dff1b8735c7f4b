// One run of the tool: the options every command shares, the driver host
// opened from them, driver calls whose failures become one line, and the
// dispensers this run started, which it stops on every way out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tool/Arguments.h"
#include "tool/DriverHost.h"
#include "tool/Interrupts.h"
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
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&&) = delete;
    Session& operator=(Session&&) = delete;

    // Loads the module, sets up the line and opens the channel; throws
    // UsageError or OperationError.
    DriverHost& Open();

    // Runs a command to its end. Whatever way it ends (done, failed,
    // interrupted), each dispenser it started is stopped, with one retry,
    // and what the dispenser then reports is told: on standard output
    // after a command that ended well, else in its one error line.
    int Run(const std::function<int()>& command);

    // Runs a driver operation; its errors become one line with the line's
    // own account of what failed. After a signal it sends nothing and
    // throws Interruption.
    template <typename F>
    void Call(const std::string& what, F&& operation) {
        ThrowIfInterrupted();
        host_->ForgetExchanges();
        try {
            operation(host_->Driver());
        } catch (const vm30::ESerialIO& error) {
            ThrowIfInterrupted();
            throw OperationError(what + ": " + FromWin1251(error.Message()) + " (" +
                                 host_->LastFailure() + ")");
        } catch (const vm30::Exception& error) {
            ThrowIfInterrupted();
            throw OperationError(what + ": " + FromWin1251(error.Message()));
        }
    }

    // StartDispenser, with the dispenser booked for a stop once the start
    // request has gone out (even when its reply is lost).
    void Start(int dispenser);
    // The dispenser has been stopped by the command itself.
    void Stopped(int dispenser);
    // StopDispenser, retried once, then the dispenser's own state: "stop
    // sent to dispenser 1; it reports suspended". Never throws.
    std::string StopAndAsk(int dispenser);

    void ThrowIfInterrupted() const;

    // A figure of the last request of `command` this command sent, or of
    // the reply it got to it: what went over the line, not what was typed.
    std::optional<Figure> SentFigure(protocol::Command command, const std::string& name) const;
    std::optional<Figure> ReceivedFigure(protocol::Command command, const std::string& name,
                                         std::size_t nth = 0) const;

    // A readout decodes nothing when the link state is not 1; says so.
    std::string LinkNote();

    [[nodiscard]] std::uint8_t ConfigByte() const;
    [[nodiscard]] const Scales& GetScales() const { return host_->GetScales(); }
    [[nodiscard]] int MoneyDecimals() const;
    [[nodiscard]] int PriceDecimals() const;
    [[nodiscard]] bool OnPort() const { return !options_.host.port.empty(); }
    [[nodiscard]] const CommonOptions& Options() const { return options_; }
    [[nodiscard]] const std::string& ProgramPath() const { return programPath_; }
    [[nodiscard]] DriverHost& Host() { return *host_; }

private:
    // Stops every dispenser still booked; the notes of what each reports,
    // and whether every stop was answered.
    std::string StopStarted(bool& allStopped);

    const CommonOptions& options_;
    std::string programPath_;
    std::unique_ptr<DriverHost> host_;
    std::vector<int> started_;
};

}  // namespace vm30::tool
