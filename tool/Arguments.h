// The tool's command-line values: the kinds of end a command can come to,
// and the readers of the numbers a user types.
#pragma once

#include <stdexcept>
#include <string>

namespace vm30::tool {

// A command line that cannot be carried out as given (exit status 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An operation that ran and failed: the driver, the line (exit status 1).
class OperationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A signal ended the run (exit status 128 + the signal's number).
class Interruption : public std::runtime_error {
public:
    Interruption(int signal, const std::string& what) : std::runtime_error(what), signal_(signal) {}
    [[nodiscard]] int Signal() const { return signal_; }

private:
    int signal_;
};

// Decimal, or hexadecimal with 0x; nothing else, no trailing text. Throws
// UsageError naming `what` and the range.
long long ParseInteger(const std::string& text, const std::string& what, long long min,
                       long long max);
// A finite number; throws UsageError naming `what`.
double ParseReal(const std::string& text, const std::string& what);

int ParseDispenser(const std::string& text);  // 1..32
int ParseNozzle(const std::string& text);     // 1..6
int ParseLevel(const std::string& text);      // price level 0..1

// `value` with exactly `decimals` decimals.
std::string Fixed(double value, int decimals);

}  // namespace vm30::tool
