// vm30-sim: a line of simulated dispensers served on a pseudo-terminal.
// Prints the device to open, then answers until interrupted; console
// commands on standard input act on the dispensers and the line.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cstdio>
#include <iostream>
#include <string>

#include "protocol/Hex.h"
#include "simulator/Console.h"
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

    std::string pending;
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
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (command == "quit" || command == "exit") {
                return 0;
            }
            std::cout << vm30::sim::RunConsoleCommand(command, line, &server) << std::flush;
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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vm30-sim: simulated dispensers on a pseudo-terminal"};
    int config = -1;
    int priceScale = 10;
    int amountScale = 100;
    std::string dispensers = "1-32";
    vm30::sim::LineConfig line;
    vm30::sim::PtyOptions options;
    bool verbose = false;
    bool noConsole = false;
    app.add_option("--config", config,
                   "derive the scales from the driver's configuration byte (0..255)")
        ->check(CLI::Range(0, 255));
    app.add_option("--price-scale", priceScale, "price scale (1, 10, 100, 1000)")
        ->check(CLI::IsMember({1, 10, 100, 1000}));
    app.add_option("--amount-scale", amountScale, "amount scale (1, 10, 100, 1000)")
        ->check(CLI::IsMember({1, 10, 100, 1000}));
    app.add_option("--dispensers", dispensers, "dispensers on the line, e.g. 1-4,7")
        ->capture_default_str();
    app.add_option("--flow", line.flowLitresPerMinute, "flow in litres per minute")
        ->capture_default_str()
        ->check(CLI::Range(0.001, 1000.0));
    app.add_option("--time-factor", line.timeFactor, "how much faster than real time")
        ->capture_default_str()
        ->check(CLI::Range(0.001, 10000.0));
    app.add_option("--auto-lift", line.autoLiftNozzle,
                   "nozzle a start lifts when none is out (0: wait for 'lift')")
        ->capture_default_str()
        ->check(CLI::Range(0, 6));
    app.add_flag("--pace", options.pace, "send at line speed (10 bit times a byte)");
    app.add_option("--baud", options.bitsPerSecond, "line speed for --pace")
        ->capture_default_str()
        ->check(CLI::Range(300, 1000000));
    app.add_option("--link", options.linkPath,
                   "also serve under this path (a symbolic link kept across drop/restore)");
    app.add_flag("--verbose", verbose, "print every frame received and sent");
    app.add_flag("--no-console", noConsole, "do not read commands from standard input");
    CLI11_PARSE(app, argc, argv);

    SetScales(line, config, priceScale, amountScale);
    line.dispensers = vm30::sim::ParseDispenserList(dispensers);
    if (line.dispensers.empty()) {
        std::cerr << "vm30-sim: --dispensers: '" << dispensers
                  << "' is not a list of numbers 1..32 such as 1-4,7\n";
        return 2;
    }
    if (verbose) {
        options.monitor = [](std::span<const std::uint8_t> bytes, bool sent) {
            std::cout << (sent ? "  -> " : "<-   ") << vm30::protocol::Hex(bytes) << '\n'
                      << std::flush;
        };
    }
    try {
        vm30::sim::DispenserLine dispenserLine(line);
        return Serve(dispenserLine, std::move(options), !noConsole);
    } catch (const std::exception& error) {
        std::cerr << "vm30-sim: " << error.what() << '\n';
        return 1;
    }
}
