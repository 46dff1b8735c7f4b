// One run of the tool: shared options, the driver host, dispensers to stop.
#include "tool/Session.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "protocol/DecimalText.h"
#include "protocol/PumpStates.h"

namespace vm30::tool {

DriverHost& Session::Open() {
    ThrowIfInterrupted();
    DriverHostOptions host = options_.host;
    host.programPath = programPath_;
    host.config = ConfigByte();
    // The range check to 1..20 comes before the cast, so the narrowing loses nothing.
    host.channel = static_cast<std::uint8_t>(ParseInteger(options_.channel, "--channel", 1, 20));
    if (options_.responseMs > 0) {
        host.line.responseTimeout = std::chrono::milliseconds(options_.responseMs);
    }
    if (options_.byteMs > 0) {
        host.line.byteTimeout = std::chrono::milliseconds(options_.byteMs);
    }
    if (options_.retries >= 0) {
        host.line.retries = static_cast<std::uint8_t>(options_.retries);
    }
    host.line.replyAddress = options_.replyAddress == "on";
    host.line.echo = options_.echo == "on"    ? station::EchoMode::On
                     : options_.echo == "off" ? station::EchoMode::Off
                                              : station::EchoMode::Auto;
    try {
        host_ = std::make_unique<DriverHost>(host);
        // The dispatcher is registered for signals before the channel is opened, so a signal that
        // arrives while opening has something to cancel.
        CancelOnSignal(&host_->Dispatcher());
        host_->OpenChannel();
    } catch (const std::runtime_error& error) {
        // A failure that comes with a signal is reported as the interruption, not as a fault of
        // the line.
        ThrowIfInterrupted();
        throw OperationError(error.what());
    }
    return *host_;
}

Session::~Session() {
    // The signal handler must not reach a dispatcher that is gone.
    CancelOnSignal(nullptr);
    host_.reset();
}

void Session::ThrowIfInterrupted() const {
    if (const int signal = InterruptSignal(); signal != 0) {
        throw Interruption(signal, std::string("interrupted by ") + SignalName(signal));
    }
}

void Session::Start(int dispenser) {
    // The count of sent frames tells whether the request went out. If it rises from 4 to 5 and the
    // reply is lost, the dispenser may be running and is booked; if it stays at 4, there is
    // nothing to stop.
    const std::uint64_t before = host_->SentFrames();
    try {
        Call("start",
             [&](TVM30& driver) { driver.StartDispenser(host_->Channel(), dispenser, 0); });
    } catch (...) {
        if (host_->SentFrames() != before) {
            started_.push_back(dispenser);
        }
        throw;
    }
    started_.push_back(dispenser);
}

// Removes each entry of that number, so a dispenser started twice is taken off by one stop.
void Session::Stopped(int dispenser) { std::erase(started_, dispenser); }

std::string Session::StopAndAsk(int dispenser) {
    const std::string name = "dispenser " + std::to_string(dispenser);
    std::string failure;
    bool stopped = false;
    for (int attempt = 0; attempt < 2 && !stopped; ++attempt) {
        AllowStops();
        try {
            // The driver is called directly and not through Call, which would throw after a signal
            // just when the stop has to go out.
            host_->Driver().StopDispenser(host_->Channel(), dispenser, 0);
            stopped = true;
        } catch (const vm30::ESerialIO& error) {
            failure = FromWin1251(error.Message()) + " (" + host_->LastFailure() + ")";
        } catch (const vm30::Exception& error) {
            failure = FromWin1251(error.Message());
        }
    }
    if (!stopped) {
        return "stop to " + name + " failed twice: " + failure + "; it may still be delivering";
    }
    // Taken off before the state is read: a failed readout does not make the stop undone. Both
    // texts returned from here on begin with "stop sent", which StopStarted tests for.
    Stopped(dispenser);
    vm30::DispenserState state{};
    try {
        host_->Driver().GetState(host_->Channel(), static_cast<std::uint8_t>(dispenser), 0, state);
    } catch (const vm30::Exception& error) {
        return "stop sent to " + name +
               "; its state could not be read: " + FromWin1251(error.Message());
    }
    return "stop sent to " + name + "; it reports " +
           std::string(protocol::FromHostCode(state.PumpState).name);
}

std::string Session::StopStarted(bool& allStopped) {
    allStopped = true;
    std::string notes;
    // Works on a copy because StopAndAsk erases from started_ while this loop runs.
    const std::vector<int> booked = started_;
    for (const int dispenser : booked) {
        const std::string note = StopAndAsk(dispenser);
        allStopped = allStopped && note.starts_with("stop sent");
        notes += (notes.empty() ? "" : "; ") + note;
    }
    return notes;
}

// The kind of ending is kept where it matters: an Interruption is thrown again with its signal,
// other failures become an OperationError, and both carry the stop notes after their own text.
int Session::Run(const std::function<int()>& command) {
    int status = 0;
    try {
        status = command();
    } catch (const UsageError&) {
        throw;
    } catch (const Interruption& interruption) {
        bool allStopped = true;
        // Without a host nothing can have been started, so there is nothing to stop.
        const std::string notes = host_ ? StopStarted(allStopped) : "";
        throw Interruption(interruption.Signal(),
                           std::string(interruption.what()) + (notes.empty() ? "" : "; " + notes));
    } catch (const std::exception& error) {
        bool allStopped = true;
        const std::string notes = host_ ? StopStarted(allStopped) : "";
        throw OperationError(std::string(error.what()) + (notes.empty() ? "" : "; " + notes));
    }
    bool allStopped = true;
    const std::string notes = host_ ? StopStarted(allStopped) : "";
    if (!notes.empty()) {
        // A stop that failed turns even a command that ended well into an error, and its status is
        // dropped.
        if (!allStopped) {
            throw OperationError(notes);
        }
        // Standard error: standard output may be JSON lines.
        std::cerr << "vm30: " << notes << "\n";
    }
    return status;
}

// The loop does not stop at a match, so the latest request that carries the figure wins.
std::optional<Figure> Session::SentFigure(protocol::Command command,
                                          const std::string& name) const {
    std::optional<Figure> found;
    for (const auto& exchange : host_->Exchanges()) {
        const Explanation e = ExplainFrame(exchange.request, GetScales());
        if (e.command != nullptr && e.command->command == command && !e.reply) {
            if (const Figure* figure = FindFigure(e, name)) {
                found = *figure;
            }
        }
    }
    return found;
}

// Counts from 0, and only replies that carry the figure. With nth = 1 and three replies of which
// the second lacks it, the third is returned. The request's command is passed along so that the
// reply is decoded as an answer to it.
std::optional<Figure> Session::ReceivedFigure(protocol::Command command, const std::string& name,
                                              std::size_t nth) const {
    std::size_t seen = 0;
    for (const auto& exchange : host_->Exchanges()) {
        const Explanation request = ExplainFrame(exchange.request, GetScales());
        if (request.command == nullptr || request.command->command != command ||
            exchange.reply.empty()) {
            continue;
        }
        const Explanation reply = ExplainFrame(exchange.reply, GetScales(), request.command);
        const Figure* figure = FindFigure(reply, name);
        if (figure != nullptr && seen++ == nth) {
            return *figure;
        }
    }
    return std::nullopt;
}

std::string Session::LinkNote() {
    const auto state = host_->Driver().GetLinkStateOf(host_->Channel());
    return state == 1 ? "" : " (link state " + std::to_string(state) + ": nothing decoded)";
}

std::uint8_t Session::ConfigByte() const {
    return static_cast<std::uint8_t>(ParseInteger(options_.config, "--config", 0, 255));
}

// Needs an open host, as the scales come from there; so does PriceDecimals.
int Session::MoneyDecimals() const { return protocol::DecimalsOf(GetScales().amountScale); }

// The price field carries one decimal more than the price scale.
int Session::PriceDecimals() const { return protocol::DecimalsOf(GetScales().priceScale) + 1; }

}  // namespace vm30::tool
