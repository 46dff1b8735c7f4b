// vm30: the station's command-line tool. It loads the driver module as a
// host does, hands it the serial dispatcher and drives dispensers with it:
// on a serial line given with --port, or on a simulated line in this process.
// This file only reads the shared options, registers the subcommands (one
// file per group) and runs the one the command line names.
#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>

#include "tool/Commands.h"
#include "tool/Help.h"
#include "tool/Session.h"
#include "tool/Text.h"

namespace {

using vm30::tool::CommonOptions;
using vm30::tool::OperationError;
using vm30::tool::UsageError;

void AddCommonOptions(CLI::App& app, CommonOptions& options) {
    app.add_option("--module", options.host.modulePath,
                   "driver module to load (default: beside the tool, then the build tree)");
    app.add_option("--config", options.config,
                   "configuration byte for GetVM30, decimal or 0x.. (default 0x49: price scale "
                   "10, amount scale 100)");
    // An empty path must not fall back to the simulator: a script whose device
    // variable is unset would otherwise drive a simulated line unawares.
    app.add_option("--port", options.host.port,
                   "serial device of the line, e.g. /dev/ttyUSB0 (default: embedded simulator)")
        ->check(CLI::Validator(
            [](const std::string& path) {
                return path.empty() ? std::string("an empty device path names no line")
                                    : std::string();
            },
            "DEVICE"));
    app.add_option("--channel", options.channel, "channel 1..20 the line is on (default 1)");
    app.add_flag("--trace", options.host.trace, "print every frame sent and received");
    app.add_option("--response-timeout", options.responseMs,
                   "ms to wait for a reply's first byte (default 150)")
        ->check(CLI::Range(1, 60000));
    app.add_option("--byte-timeout", options.byteMs, "ms to wait between reply bytes (default 50)")
        ->check(CLI::Range(1, 60000));
    app.add_option("--retries", options.retries,
                   "further attempts after a failed exchange (default 0)")
        ->check(CLI::Range(0, 10));
    app.add_option("--reply-address", options.replyAddress,
                   "on: a reply must come from the address asked (default); off: for dispensers "
                   "that do not repeat it")
        ->check(CLI::IsMember({"on", "off"}));
    app.add_option("--echo", options.echo,
                   "the adapter's echo of each request: auto (learned, default), on, off")
        ->check(CLI::IsMember({"auto", "on", "off"}));
    app.add_option("--sim-time-factor", options.host.simTimeFactor,
                   "embedded simulator: how much faster than real time deliveries run")
        ->capture_default_str()
        ->check(CLI::Range(0.01, 10000.0));
    app.add_option("--sim-flow", options.host.simFlow,
                   "embedded simulator: flow in litres per minute")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 1000.0));
    app.add_flag("--sim-pace", options.host.simPace,
                 "embedded simulator: send at line speed (4800 bit/s)");
}

// Parses the whole line; a parse error becomes a UsageError, and help or
// version requests give the exit status to end with.
std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            return app.exit(error);
        }
        // An unknown command is left over rather than named by the parser.
        const auto extra = app.remaining();
        if (app.get_subcommands().empty() && !extra.empty()) {
            throw UsageError("unknown command '" + extra.front() + "' (see --help)");
        }
        std::string what = error.what();
        if (what.empty()) {
            what = "bad command line (see --help)";
        }
        throw UsageError(what);
    }
    return std::nullopt;
}

// The project's version, then the module's own identification text: which
// module a run would load, and what it says it is.
int PrintVersion(const CommonOptions& options, const char* programPath, std::uint8_t config) {
    std::cout << "vm30 " << VM30_VERSION << "\n";
    try {
        const auto module = vm30::tool::IdentifyModule(options.host, programPath, config);
        std::cout << "driver module " << module.path << ": " << module.identification << "\n";
    } catch (const std::runtime_error& error) {
        throw OperationError(std::string("--version: ") + error.what());
    }
    return 0;
}

// `vm30 help [COMMAND]`: the command's help, or the tool's.
int PrintHelp(const CLI::App& app, const std::string& command) {
    if (command.empty()) {
        // app.help() would show the help command's own, as it was chosen.
        std::cout << app.get_formatter()->make_help(&app, "vm30", CLI::AppFormatMode::Normal);
        return 0;
    }
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_name() == command) {
            std::cout << sub->help("vm30");
            return 0;
        }
    }
    throw UsageError("help: unknown command '" + command + "' (see --help)");
}

int Main(int argc, char** argv) {
    CLI::App app{
        "vm30: drive fuel dispensers through the VM30 driver module.\n"
        "Without --port the tool starts a simulated dispenser line in-process (on a\n"
        "pseudo-terminal) and works against it; each run starts a fresh line.",
        // Named, not taken from argv[0]: a full path would widen every usage line.
        "vm30"};
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.formatter(vm30::tool::MakeHelpFormatter());
    app.footer("Run 'vm30 help COMMAND' (or 'vm30 COMMAND --help') for a command's arguments.");
    CommonOptions options;
    AddCommonOptions(app, options);

    vm30::tool::Session session(options, argv[0]);
    bool version = false;
    app.add_flag("--version", version,
                 "print the tool's version and the driver module's identification text");
    vm30::tool::CommandBody chosen;
    vm30::tool::AddDriverCommands(app, session, chosen);
    vm30::tool::AddWatchCommand(app, session, chosen);
    vm30::tool::AddOfflineCommands(app, session, chosen);
    vm30::tool::AddDemoCommand(app, session, chosen);
    std::string helpFor;
    CLI::App* help = app.add_subcommand("help", "show the arguments of a command");
    help->add_option("command", helpFor, "the command");

    if (const auto status = Parse(app, argc, argv)) {
        return *status;
    }
    if (help->parsed()) {
        return PrintHelp(app, helpFor);
    }
    if (version) {
        return PrintVersion(options, argv[0], session.ConfigByte());
    }
    if (!chosen) {
        throw UsageError("a subcommand is required (see --help)");
    }
    return session.Run(chosen);
}

}  // namespace

int main(int argc, char** argv) {
    vm30::tool::InstallSignalHandlers();
    vm30::tool::InitTerminalEncoding();
    try {
        return Main(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << "vm30: " << error.what() << "\n";
        return 2;
    } catch (const vm30::tool::Interruption& interruption) {
        std::cerr << "vm30: " << interruption.what() << "\n";
        return 128 + interruption.Signal();
    } catch (const std::exception& error) {
        // OperationError and whatever else ended the run.
        std::cerr << "vm30: " << error.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "vm30: unexpected error\n";
        return 1;
    }
}
