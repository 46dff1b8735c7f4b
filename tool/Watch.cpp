// watch: polls dispensers and shows their state, running delivery and the
// line's statistics, redrawn in place on a terminal.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/PumpStates.h"
#include "tool/Commands.h"

namespace vm30::tool {

namespace {

struct WatchOptions {
    std::vector<std::string> dispensers;
    int intervalMs = 500;
    int count = 0;  // 0: until interrupted
    bool start = false;
};

std::string StatisticsText(const station::LineStatistics& s) {
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const std::uint64_t attempts = s.exchanges + s.retries;
    char text[384];
    std::snprintf(
        text, sizeof text,
        "line: %llu exchanges, %llu accepted, %llu timeouts, %llu short, %llu rejected, "
        "%llu retries, %llu noise bytes, %llu foreign, %llu echoes; round trip mean %.1f ms, "
        "max %.1f ms; %.1f wake-ups per exchange; low latency %s",
        static_cast<unsigned long long>(s.exchanges), static_cast<unsigned long long>(s.accepted),
        static_cast<unsigned long long>(s.timeouts),
        static_cast<unsigned long long>(s.shortReplies),
        static_cast<unsigned long long>(s.rejected), static_cast<unsigned long long>(s.retries),
        static_cast<unsigned long long>(s.noiseBytes), static_cast<unsigned long long>(s.foreign),
        static_cast<unsigned long long>(s.echoes), ms(s.RoundTripMean()), ms(s.roundTripMax),
        attempts == 0 ? 0.0 : static_cast<double>(s.wakeups) / static_cast<double>(attempts),
        s.lowLatency ? "on" : "not supported by the device");
    return text;
}

// One dispenser's line; a dispenser that does not answer says why, and the
// watch goes on past it.
std::string DispenserRow(Session& session, std::uint8_t channel, int dispenser) {
    vm30::DispenserState state{};
    double volume = 0.0;
    double money = 0.0;
    try {
        session.Call("state", [&](TVM30& driver) {
            driver.GetState(channel, static_cast<std::uint8_t>(dispenser), 0, state);
            driver.ReadDeliveryPair(channel, dispenser, volume, money);
        });
    } catch (const OperationError& error) {
        return "dispenser " + std::to_string(dispenser) + ": " + error.what();
    }
    return "dispenser " + std::to_string(dispenser) + ": " +
           std::string(protocol::FromHostCode(state.PumpState).name) + ", volume " +
           Fixed(volume, 3) + " l, money " + Fixed(money, session.MoneyDecimals());
}

int RunWatch(Session& session, const WatchOptions& options) {
    std::vector<int> dispensers;
    dispensers.reserve(options.dispensers.size());
    for (const auto& text : options.dispensers) {
        dispensers.push_back(ParseDispenser(text));
    }
    DriverHost& host = session.Open();
    const std::uint8_t channel = host.Channel();
    if (options.start) {
        for (const int d : dispensers) {
            session.Call("start", [&](TVM30& driver) { driver.StartDispenser(channel, d, 0); });
        }
    }
    const bool live = ::isatty(STDOUT_FILENO) != 0;
    const char* clearLine = live ? "\x1b[2K" : "";
    for (int round = 0; (options.count == 0 || round < options.count) && !Interrupted(); ++round) {
        if (live && round > 0) {
            std::cout << "\x1b[" << dispensers.size() + 1 << "A";  // back to the first line
        }
        for (const int d : dispensers) {
            std::cout << clearLine << DispenserRow(session, channel, d) << "\n";
        }
        std::cout << clearLine << StatisticsText(host.Dispatcher().Statistics(channel))
                  << std::endl;
        if (options.count == 0 || round + 1 < options.count) {
            std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
        }
    }
    return 0;
}

}  // namespace

void AddWatchCommand(CLI::App& app, Session& session, CommandBody& chosen) {
    const auto options = std::make_shared<WatchOptions>();
    CLI::App* watch = app.add_subcommand(
        "watch", "poll dispensers: state, running delivery and line statistics, live");
    watch->add_option("dispensers", options->dispensers, "dispensers 1..32")->required();
    watch->add_option("--interval", options->intervalMs, "ms between polls")
        ->capture_default_str()
        ->check(CLI::Range(10, 60000));
    watch->add_option("--count", options->count, "number of polls (0: until interrupted)")
        ->capture_default_str()
        ->check(CLI::Range(0, 1000000));
    watch->add_flag("--start", options->start, "start the dispensers first");
    watch->callback([&session, &chosen, options] {
        chosen = [&session, options] { return RunWatch(session, *options); };
    });
}

}  // namespace vm30::tool
