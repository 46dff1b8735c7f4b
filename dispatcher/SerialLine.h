// One serial line as the dispatcher drives it: open a device by path, set
// its character format and speed (raw, no flow control, no echo), discard
// pending input, write, and read with a timeout. The dispatcher's logic
// (SerialDispatcher.cpp) is the same on every platform; only this class has
// one source file per platform (SerialLinePosix.cpp, SerialLineWin32.cpp).
//
// Error numbers are the platform's own (errno, GetLastError()); 0 is
// success. No operation allocates, so the exchange path stays heap-free.
// One SerialLine is used by one thread at a time (the dispatcher holds the
// channel's lock around it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vm30::station {

enum class Parity : std::uint8_t { None, Even, Odd };

// How each character is framed on the wire.
struct CharacterFormat {
    std::uint8_t dataBits = 8;  // 5..8
    Parity parity = Parity::None;
    std::uint8_t stopBits = 1;  // 1 or 2

    // Start bit, data bits, parity bit, stop bits: the time of one
    // character on the wire is this many bit times.
    [[nodiscard]] constexpr unsigned BitsPerCharacter() const noexcept {
        return 1U + dataBits + (parity == Parity::None ? 0U : 1U) + stopBits;
    }
};

class SerialLine {
public:
    SerialLine() noexcept = default;
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;
    SerialLine(SerialLine&&) = delete;
    SerialLine& operator=(SerialLine&&) = delete;

    // Opens the device ("/dev/ttyUSB0", "\\.\COM3") for reading and
    // writing, closing any device this line had open. 0 or an error number.
    int Open(const char* path) noexcept;
    void Close() noexcept;
    [[nodiscard]] bool IsOpen() const noexcept;

    // Raw mode with the given format and speed in bit/s; the caller passes
    // only speeds of the dispatcher's speed table. 0 or an error number.
    int Configure(const CharacterFormat& format, std::int32_t speed) noexcept;

    // Discards input that arrived and was not read yet. 0 or an error number.
    int PurgeInput() noexcept;

    // Hands all count bytes to the device, waiting at most timeout for room.
    // 0, or an error number (a timeout is an error here: the line is stuck).
    int Write(const std::uint8_t* data, std::size_t count,
              std::chrono::milliseconds timeout) noexcept;

    // Waits at most timeout for input, then reads what is there, at most
    // capacity bytes. Returns the number of bytes read (> 0), 0 when the
    // timeout passed without input, or a negative error number. A device
    // that went away is an error, never an endless stream of zero reads.
    std::ptrdiff_t Read(std::uint8_t* buffer, std::size_t capacity,
                        std::chrono::milliseconds timeout) noexcept;

    // The platform's text for an error number, for messages.
    [[nodiscard]] static std::string DescribeError(int error);

private:
    // A file descriptor, or a HANDLE on Windows; -1 when closed.
    std::intptr_t handle_ = -1;
};

}  // namespace vm30::station
