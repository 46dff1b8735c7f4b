// vm30-sim: a line of simulated dispensers served on a pseudo-terminal.
// Prints the device to open, then answers until interrupted; console
// commands on standard input act on the dispensers and the line.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "driver/Messages.h"
#include "protocol/CommandLine.h"
#include "protocol/Hex.h"
#include "simulator/Console.h"
#include "simulator/DefaultPrices.h"
#include "simulator/PtyServer.h"

namespace {

int Serve(vm30::sim::DispenserLine& line, vm30::sim::PtyOptions options, bool console) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked before the server's thread exists, so it inherits the mask.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    vm30::sim::PtyServer server(line, std::move(options));
    std::cout << "vm30-sim: serving on " << server.DevicePath() << std::endl;

    vm30::sim::ConsoleInput pending;
    bool input = console;
    while (true) {
        std::array<pollfd, 2> fds{{{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
        if (::poll(fds.data(), input ? 2 : 1, -1) < 0) {
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            break;
        }
        if (!input || fds[1].revents == 0) {
            continue;
        }
        std::array<char, 512> buffer{};
        const auto got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got <= 0) {
            input = false;  // no more console: serve until a signal
            continue;
        }
        for (const auto& command : pending.Feed({buffer.data(), static_cast<std::size_t>(got)})) {
            if (command.text == "quit" || command.text == "exit") {
                return 0;
            }
            std::cout << (command.tooLong
                              ? vm30::sim::LineTooLong()
                              : vm30::sim::RunConsoleCommand(command.text, line, &server))
                      << std::flush;
        }
    }
    return 0;
}

// The configuration byte, when given, sets both scales as the driver reads it.
void SetScales(vm30::sim::LineConfig& line, int config, int priceScale, int amountScale) {
    if (config >= 0) {
        const auto derived =
            vm30::sim::LineConfig::FromDriverConfig(static_cast<std::uint8_t>(config));
        line.priceScale = derived.priceScale;
        line.amountScale = derived.amountScale;
    } else {
        line.priceScale = priceScale;
        line.amountScale = amountScale;
    }
}

struct Arguments {
    int config = -1;
    int priceScale = 10;
    int amountScale = 100;
    std::string dispensers = "1-32";
    vm30::sim::LineConfig line;
    vm30::sim::PtyOptions pty;
    bool verbose = false;
    bool noConsole = false;
    bool noPrices = false;
    bool version = false;
    int latencyMs = 0;  // the adapter's latency timer
    std::string ack = "flagged";
};

void AddOptions(CLI::App& app, Arguments& a) {
    app.add_option("--config", a.config,
                   "derive the scales from the driver's configuration byte (0..255)")
        ->check(CLI::Range(0, 255));
    app.add_option("--price-scale", a.priceScale, "price scale (1, 10, 100, 1000)")
        ->check(CLI::IsMember({1, 10, 100, 1000}));
    app.add_option("--amount-scale", a.amountScale, "amount scale (1, 10, 100, 1000)")
        ->check(CLI::IsMember({1, 10, 100, 1000}));
    app.add_option("--dispensers", a.dispensers, "dispensers on the line, e.g. 1-4,7")
        ->capture_default_str();
    app.add_option("--flow", a.line.flowLitresPerMinute, "flow in litres per minute")
        ->capture_default_str()
        ->check(CLI::Range(0.001, 1000.0));
    app.add_option("--time-factor", a.line.timeFactor, "how much faster than real time")
        ->capture_default_str()
        ->check(CLI::Range(0.001, 10000.0));
    app.add_option("--auto-lift", a.line.autoLiftNozzle,
                   "nozzle a start lifts when none is out (0: wait for 'lift')")
        ->capture_default_str()
        ->check(CLI::Range(0, 6));
    app.add_flag("--pace", a.pty.pace, "send at line speed (10 bit times a byte)");
    app.add_option("--baud", a.pty.bitsPerSecond, "line speed for --pace")
        ->capture_default_str()
        ->check(CLI::Range(300, 1000000));
    app.add_flag("--echo", a.pty.adapter.echo,
                 "adapter echoes every request byte before any reply (2-wire RS-485)");
    app.add_option("--latency-timer", a.latencyMs,
                   "adapter hands received bytes over only every MS ms (a USB adapter's latency "
                   "timer; 0: at once)")
        ->capture_default_str()
        ->check(CLI::Range(0, 255));
    app.add_option("--ack", a.ack,
                   "how a command without reply data is acknowledged: flagged (reply flag on "
                   "the code) or copy (the request sent back unchanged)")
        ->capture_default_str()
        ->check(CLI::IsMember({"flagged", "copy"}));
    app.add_option("--link", a.pty.linkPath,
                   "also serve under this path (a symbolic link kept across drop/restore)");
    app.add_flag("--no-prices", a.noPrices, "nozzles start with unit price 0");
    app.add_flag("--verbose", a.verbose, "print every frame received and sent");
    app.add_flag("--no-console", a.noConsole, "do not read commands from standard input");
    app.add_flag("--version", a.version, "print the simulator's version");
}

// The project's version, and the driver version whose protocol the
// dispensers speak (the module's identification text up to its '#').
void PrintVersion() {
    const std::string_view info = vm30::text::kDriverInfo;
    std::cout << "vm30-sim " << VM30_VERSION << "\n"
              << "dispensers for driver " << info.substr(0, info.find('#')) << "\n";
}

int Run(Arguments& a) {
    SetScales(a.line, a.config, a.priceScale, a.amountScale);
    a.pty.adapter.latencyTimer = std::chrono::milliseconds(a.latencyMs);
    a.line.ack = vm30::protocol::AckStyleByName(a.ack).value_or(vm30::protocol::AckStyle::Flagged);
    if (a.verbose) {
        a.pty.monitor = [](std::span<const std::uint8_t> bytes, bool sent) {
            std::cout << (sent ? "  -> " : "<-   ") << vm30::protocol::Hex(bytes) << '\n'
                      << std::flush;
        };
    }
    try {
        vm30::sim::DispenserLine dispenserLine(a.line);
        if (!a.noPrices) {
            vm30::sim::SetDefaultPrices(dispenserLine);
        }
        return Serve(dispenserLine, std::move(a.pty), !a.noConsole);
    } catch (const std::exception& error) {
        std::cerr << "vm30-sim: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vm30-sim: simulated dispensers on a pseudo-terminal"};
    Arguments arguments;
    AddOptions(app, arguments);
    if (const auto status = vm30::protocol::ParseCommandLine(app, argc, argv, "vm30-sim")) {
        return *status;
    }
    if (arguments.version) {
        PrintVersion();
        return 0;
    }
    arguments.line.dispensers = vm30::sim::ParseDispenserList(arguments.dispensers);
    if (arguments.line.dispensers.empty()) {
        std::cerr << "vm30-sim: --dispensers: '" << arguments.dispensers
                  << "' is not a list of numbers 1..32 such as 1-4,7\n";
        return 2;
    }
    return Run(arguments);
}
