// What a pump command came to, in the forecourt's own terms: the HTTP layer
// alone says which status each kind is answered with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vm30::forecourt {

enum class OutcomeKind : std::uint8_t {
    Done,
    UnknownPump,  // no such dispenser on the channel
    WrongState,   // the pump's state does not allow the command
    LineFailed,   // the dispenser did not carry it out, or could not be read
    Unsettled,    // the last delivery could not be recorded yet
    Failed,       // anything else that went wrong (the database, ...)
    Stopping,     // the service is stopping and takes no more commands
    TimedOut,     // the channel did not get to the command in time
    Pending,      // accepted, carried out once the pump is idle again
    Latched,      // refused: the emergency stop holds until released
};

struct Outcome {
    Outcome() = default;
    Outcome(OutcomeKind k, std::string text, std::optional<std::int64_t> sale = std::nullopt)
        : kind(k), message(std::move(text)), saleId(sale) {}

    OutcomeKind kind = OutcomeKind::Done;
    std::string message;                 // UTF-8; empty when done
    std::optional<std::int64_t> saleId;  // an authorisation's sale

    [[nodiscard]] bool Ok() const { return kind == OutcomeKind::Done; }
};

}  // namespace vm30::forecourt
