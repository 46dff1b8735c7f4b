// The line speeds of the station's serial lines as POSIX terminals take
// them: bit/s to the speed constant of <termios.h>. The dispatcher's lines,
// the simulator's pseudo-terminal and the benchmarks' lines are all set
// through this table. POSIX only.
#pragma once

#include <termios.h>

#include <cstdint>

namespace vm30::protocol {

// The speed constant for bitsPerSecond, or B0 for a speed not in the table.
constexpr speed_t TermiosSpeed(std::int32_t bitsPerSecond) noexcept {
    switch (bitsPerSecond) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

}  // namespace vm30::protocol
