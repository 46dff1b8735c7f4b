// How the station's programs read their command line: a mistake is one line
// on stderr naming the program, and exit status 2. Header-only over CLI11,
// which each program links itself (the module does not).
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>

namespace vm30::protocol {

// Parses the command line of `program`: nullopt to go on, else the status
// to exit with (0 after --help, 2 after a mistake).
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv,
                                           const char* program) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        std::string what = error.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        std::cerr << program << ": " << (what.empty() ? "bad command line" : what)
                  << " (see --help)\n";
        return 2;
    }
    return std::nullopt;
}

}  // namespace vm30::protocol
