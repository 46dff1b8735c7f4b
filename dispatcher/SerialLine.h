// One serial line as the dispatcher drives it: open a device by path for
// this program alone, set its character format and speed (raw, no flow
// control, no echo, low latency where the device has it), discard pending
// input, write, and read with a timeout that an interrupt can cut short. The dispatcher's logic
// (SerialDispatcher.cpp) is the same on every platform; only this class has
// one source file per platform (SerialLinePosix.cpp, SerialLineWin32.cpp).
//
// Error numbers are the platform's own (errno, GetLastError()); 0 is
// success. No operation allocates, so the exchange path stays heap-free.
// One SerialLine is used by one thread at a time (the dispatcher holds the
// channel's lock around it).
#pragma once

#include <array>
#include <atomic>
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

// A wake-up that a signal handler or another thread can raise: while it is
// raised, every wait of every line that shares it ends at once (POSIX: a
// self-pipe polled with the line; Windows: a flag checked between short
// slices of each wait).
class LineInterrupt {
public:
    // Throws std::system_error when the platform gives no pipe.
    LineInterrupt();
    // Closes the pipe on POSIX; nothing to do on Windows.
    ~LineInterrupt();  // NOLINT(performance-trivially-destructible)
    LineInterrupt(const LineInterrupt&) = delete;
    LineInterrupt& operator=(const LineInterrupt&) = delete;
    LineInterrupt(LineInterrupt&&) = delete;
    LineInterrupt& operator=(LineInterrupt&&) = delete;

    // Async-signal-safe and thread-safe; keeps errno.
    void Raise() noexcept;
    // Waits go on again.
    void Clear() noexcept;
    [[nodiscard]] bool Raised() const noexcept { return raised_.load(); }
    // What a wait polls besides the line (POSIX: the pipe's read end; -1 on
    // Windows).
    [[nodiscard]] std::intptr_t Handle() const noexcept { return read_; }

private:
    std::atomic<bool> raised_{false};
    std::intptr_t read_ = -1;
    std::intptr_t write_ = -1;
};
static_assert(std::atomic<bool>::is_always_lock_free, "Raise must be async-signal-safe");

class SerialLine {
public:
    SerialLine() noexcept = default;
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;
    SerialLine(SerialLine&&) = delete;
    SerialLine& operator=(SerialLine&&) = delete;

    // Every later wait ends early, with InterruptedError(), while the
    // interrupt is raised. It must outlive the line.
    void SetInterrupt(const LineInterrupt* interrupt) noexcept { interrupt_ = interrupt; }

    // Opens the device ("/dev/ttyUSB0", "\\.\COM3", or on Windows a
    // simulated line's "\\.\pipe\..."; see SimulatedLine.h) for reading and
    // writing, for this program alone (POSIX: TIOCEXCL and an advisory
    // flock; Windows: no sharing), closing any device this line had open.
    // 0 or an error number; IsInUse tells the one of a port another program
    // holds.
    int Open(const char* path) noexcept;
    void Close() noexcept;
    [[nodiscard]] bool IsOpen() const noexcept;

    // Raw mode with the given format and speed in bit/s; the caller passes
    // only speeds of the dispatcher's speed table. Then asks the device's
    // driver for low latency (a USB adapter then hands bytes over at once
    // instead of at its latency timer's tick); a device without that is left
    // as it is. 0 or an error number.
    int Configure(const CharacterFormat& format, std::int32_t speed) noexcept;
    // Whether the last Configure got low latency from the device.
    [[nodiscard]] bool LowLatency() const noexcept { return lowLatency_; }

    // Discards input that arrived and was not read yet. 0 or an error number.
    int PurgeInput() noexcept;

    // Hands all count bytes to the device, waiting at most timeout for room.
    // 0, or an error number (a timeout is an error here: the line is stuck).
    int Write(const std::uint8_t* data, std::size_t count,
              std::chrono::milliseconds timeout) noexcept;

    // How a read begins.
    enum class ReadStart : std::uint8_t {
        Look,  // bytes may be there (after a pause, or a read that filled the buffer)
        Wait,  // nothing can be there yet (a request just went out, the line was just read empty)
    };

    // Reads what is there, at most capacity bytes, waiting at most timeout
    // for it: first (ReadStart::Wait) or only when a first look finds
    // nothing (Look). A wait ends once `awaited` bytes are there (POSIX:
    // the terminal's minimum count, so that the bytes of a reply's tail
    // cost one wake-up between them; Windows: at the first byte), or at the
    // timeout, after which whatever came meanwhile is read. Returns the
    // number of bytes read (> 0), 0 when the timeout passed without input,
    // or a negative error number. A device that went away is an error,
    // never an endless stream of zero reads; input that another reader took
    // first is not.
    std::ptrdiff_t Read(std::uint8_t* buffer, std::size_t capacity,
                        std::chrono::milliseconds timeout, ReadStart start = ReadStart::Look,
                        std::size_t awaited = 1) noexcept;

    // Lets time pass without looking at the line (bytes collect meanwhile),
    // so that a reply on its way costs one wake-up instead of one per byte.
    // 0, or InterruptedError() when the interrupt ended it early.
    int Pause(std::chrono::microseconds time) noexcept;

    // How often a wait of this line has returned (each is one wake-up of
    // the calling thread).
    [[nodiscard]] std::uint64_t Wakeups() const noexcept { return wakeups_; }

    // The platform's text for an error number, for messages.
    [[nodiscard]] static std::string DescribeError(int error);
    // The error number of a wait that the interrupt ended.
    [[nodiscard]] static int InterruptedError() noexcept;
    // True for the error number of a port that another program holds.
    [[nodiscard]] static bool IsInUse(int error) noexcept;

private:
    // A file descriptor, or a HANDLE on Windows; -1 when closed.
    std::intptr_t handle_ = -1;
    const LineInterrupt* interrupt_ = nullptr;
    bool lowLatency_ = false;
    std::uint64_t wakeups_ = 0;
#ifndef _WIN32
    // The terminal settings Configure made, kept so that a new minimum
    // count costs one call and no read-back; and that count.
    alignas(8) std::array<unsigned char, 64> settings_{};
    std::uint8_t minimum_ = 1;
#else
    // A named pipe (\\.\pipe\...) rather than a communications device: a
    // simulated line in a process, which has no line settings.
    bool pipe_ = false;
#endif
};

}  // namespace vm30::station
