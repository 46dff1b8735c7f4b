#include "tool/Session.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>

#include "protocol/DecimalText.h"

namespace vm30::tool {

namespace {

std::atomic<bool> gInterrupted{false};

extern "C" void OnInterrupt(int /*signal*/) { gInterrupted.store(true); }

}  // namespace

DriverHost& Session::Open() {
    DriverHostOptions host = options_.host;
    host.programPath = programPath_;
    host.config = ConfigByte();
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
        host_->OpenChannel();
    } catch (const std::runtime_error& error) {
        throw OperationError(error.what());
    }
    return *host_;
}

std::string Session::LinkNote() {
    const auto state = host_->Driver().GetLinkStateOf(host_->Channel());
    return state == 1 ? "" : " (link state " + std::to_string(state) + ": nothing decoded)";
}

std::uint8_t Session::ConfigByte() const {
    return static_cast<std::uint8_t>(ParseInteger(options_.config, "--config", 0, 255));
}

int Session::MoneyDecimals() const { return protocol::DecimalsOf(GetScales().amountScale); }

// The price field carries one decimal more than the price scale.
int Session::PriceDecimals() const { return protocol::DecimalsOf(GetScales().priceScale) + 1; }

void WatchForInterrupts() {
#if defined(_WIN32)
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
#else
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

bool Interrupted() { return gInterrupted.load(); }

}  // namespace vm30::tool
