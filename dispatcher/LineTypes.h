// The line's echo modes and the reasons a candidate reply is set aside: the
// types the serial dispatcher's options and statistics speak in, apart from
// the collect-and-judge step that uses them.
#pragma once

#include <cstdint>

namespace vm30::station {

// Whether the line's adapter sends every request back ahead of the reply,
// as 2-wire RS-485 converters do.
enum class EchoMode : std::uint8_t {
    Auto,  // learned per channel from what comes back
    On,    // the first copy of the request is always stripped
    Off,   // nothing is taken as an echo
};

// What a channel has learned about its line's echo under EchoMode::Auto.
enum class LineEcho : std::uint8_t { Unknown, Echoes, Silent };

// Why a candidate frame was set aside.
enum class SkipReason : std::uint8_t {
    Echo,         // the request's own bytes coming back
    Foreign,      // a well-formed reply from another address
    WrongLength,  // declares another data length than the one asked for
    Rejected,     // the validator refused it
};

}  // namespace vm30::station
