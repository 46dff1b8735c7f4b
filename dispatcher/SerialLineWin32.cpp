// The serial line on Windows: a communications device opened with
// CreateFile for this program alone, set up with SetCommState, and read and
// written synchronously with per-call communication timeouts, so that every
// wait is bounded by the caller's timeout. Reads wait in short slices so
// that a raised interrupt ends them within one slice. A named pipe (a
// simulated line served in a process) is read by looking at what it holds,
// as it has no communication timeouts.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "dispatcher/LineModes.h"
#include "dispatcher/SerialLine.h"
#include "runtime/WindowsErrorText.h"

namespace vm30::station {

namespace {

// The line keeps its HANDLE as an integer.
HANDLE Handle(std::intptr_t handle) noexcept {
    return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

int LastError() noexcept {
    const DWORD error = ::GetLastError();
    // Every failure gets a non-zero number, even if the system left none.
    return error == 0 ? static_cast<int>(ERROR_GEN_FAILURE) : static_cast<int>(error);
}

BYTE ParityCode(Parity parity) noexcept {
    switch (parity) {
        case Parity::Even:
            return EVENPARITY;
        case Parity::Odd:
            return ODDPARITY;
        case Parity::None:
            break;
    }
    return NOPARITY;
}

// Timeouts in whole milliseconds as the comm API takes them; MAXDWORD has a
// meaning of its own there, so the longest wait stays below it.
DWORD Milliseconds(std::chrono::milliseconds timeout) noexcept {
    if (timeout.count() <= 0) {
        return 0;
    }
    constexpr std::chrono::milliseconds::rep kLongest =
        std::chrono::milliseconds::rep{24} * 3600 * 1000;
    return static_cast<DWORD>(timeout.count() < kLongest ? timeout.count() : kLongest);
}

// "COM5" names a device only up to COM9 without the device namespace
// prefix; add it so that COM10 and above open too. Other paths are used as
// given.
bool DevicePath(const char* path, char* out, std::size_t size) noexcept {
    const bool bareComName = (path[0] == 'C' || path[0] == 'c') &&
                             (path[1] == 'O' || path[1] == 'o') &&
                             (path[2] == 'M' || path[2] == 'm') && path[3] >= '0' && path[3] <= '9';
    const int n = std::snprintf(out, size, "%s%s", bareComName ? "\\\\.\\" : "", path);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// The longest piece of one wait: a cancel is seen within it.
constexpr std::chrono::milliseconds kSlice{50};

// With both the interval and the multiplier at MAXDWORD, ReadFile returns at
// once with the bytes already there, else as soon as one arrives, else after
// the constant: exactly "wait at most timeout, then take what is there". A
// zero wait takes what is there and returns.
std::ptrdiff_t ReadSlice(HANDLE handle, std::uint8_t* buffer, std::size_t capacity,
                         std::chrono::milliseconds timeout, std::uint64_t& wakeups) noexcept {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    const DWORD wait = Milliseconds(timeout);
    if (wait > 0) {
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = wait;
    }
    if (::SetCommTimeouts(handle, &timeouts) == FALSE) {
        return -static_cast<std::ptrdiff_t>(LastError());
    }
    const DWORD wanted = capacity < MAXDWORD ? static_cast<DWORD>(capacity) : MAXDWORD - 1;
    DWORD n = 0;
    const BOOL read = ::ReadFile(handle, buffer, wanted, &n, nullptr);
    ++wakeups;
    if (read == FALSE) {
        return -static_cast<std::ptrdiff_t>(LastError());
    }
    // Nothing came: a timeout, unless the device went away, which the
    // error query reports (a removed adapter would otherwise look like a
    // silent line for ever).
    if (n == 0) {
        DWORD errors = 0;
        if (::ClearCommError(handle, &errors, nullptr) == FALSE) {
            return -static_cast<std::ptrdiff_t>(LastError());
        }
    }
    return static_cast<std::ptrdiff_t>(n);
}

bool IsPipePath(const char* path) noexcept { return std::strncmp(path, "\\\\.\\pipe\\", 9) == 0; }

// A pipe's slice: what is there, else a look every millisecond until the
// slice ends. A pipe whose server went away is an error.
std::ptrdiff_t ReadPipeSlice(HANDLE handle, std::uint8_t* buffer, std::size_t capacity,
                             std::chrono::milliseconds timeout, std::uint64_t& wakeups) noexcept {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        DWORD available = 0;
        if (::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) == FALSE) {
            return -static_cast<std::ptrdiff_t>(LastError());
        }
        if (available > 0) {
            const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(capacity, available));
            DWORD n = 0;
            if (::ReadFile(handle, buffer, wanted, &n, nullptr) == FALSE) {
                return -static_cast<std::ptrdiff_t>(LastError());
            }
            return static_cast<std::ptrdiff_t>(n);
        }
        if (std::chrono::steady_clock::now() >= until) {
            return 0;
        }
        ::Sleep(1);
        ++wakeups;
    }
}

bool Interrupted(const LineInterrupt* interrupt) noexcept {
    return interrupt != nullptr && interrupt->Raised();
}

}  // namespace

// Windows has no self-pipe to poll; the flag is checked between slices.
LineInterrupt::LineInterrupt() = default;
LineInterrupt::~LineInterrupt() = default;
void LineInterrupt::Raise() noexcept { raised_.store(true); }
void LineInterrupt::Clear() noexcept { raised_.store(false); }

SerialLine::~SerialLine() { Close(); }

int SerialLine::Open(const char* path) noexcept {
    Close();
    char device[MAX_PATH];
    if (!DevicePath(path, device, sizeof device)) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    // No sharing: a second program gets ERROR_ACCESS_DENIED (or
    // ERROR_SHARING_VIOLATION) instead of taking this one's replies.
    HANDLE handle = ::CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return LastError();
    }
    if (IsPipePath(device)) {
        handle_ = reinterpret_cast<std::intptr_t>(handle);
        pipe_ = true;
        return 0;
    }
    // Only a communications device can be set up; a plain file would read
    // as endless silence or garbage.
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (::GetCommState(handle, &settings) == FALSE) {
        const int error = LastError();
        ::CloseHandle(handle);
        return error;
    }
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    pipe_ = false;
    return 0;
}

void SerialLine::Close() noexcept {
    if (IsOpen()) {
        ::CloseHandle(Handle(handle_));
        handle_ = -1;
        pipe_ = false;
    }
}

bool SerialLine::IsOpen() const noexcept { return handle_ != -1; }

int SerialLine::InterruptedError() noexcept { return ERROR_OPERATION_ABORTED; }

// A port opened without sharing by another program refuses with one of the
// two; a simulated line's pipe, held by another, is busy.
bool SerialLine::IsInUse(int error) noexcept {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_PIPE_BUSY;
}

int SerialLine::Pause(std::chrono::microseconds time) noexcept {
    const auto until = std::chrono::steady_clock::now() + time;
    for (;;) {
        if (Interrupted(interrupt_)) {
            return InterruptedError();
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        ::Sleep(Milliseconds(std::min(left, kSlice)));
        ++wakeups_;
    }
}

int SerialLine::Configure(const CharacterFormat& format, std::int32_t speed) noexcept {
    if (!IsOpen()) {
        return ERROR_INVALID_HANDLE;
    }
    if (!IsLineSpeed(speed)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (pipe_) {
        return 0;  // no wire: nothing to set
    }
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (::GetCommState(Handle(handle_), &settings) == FALSE) {
        return LastError();
    }
    settings.BaudRate = static_cast<DWORD>(speed);
    settings.ByteSize = format.dataBits >= 5 && format.dataBits <= 8 ? format.dataBits : 8;
    settings.Parity = ParityCode(format.parity);
    settings.StopBits = format.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    // Raw: binary transfer, no flow control of either kind, no character
    // replacement, and errors do not stop reading.
    settings.fBinary = TRUE;
    settings.fParity = format.parity == Parity::None ? FALSE : TRUE;
    settings.fOutxCtsFlow = FALSE;
    settings.fOutxDsrFlow = FALSE;
    settings.fDtrControl = DTR_CONTROL_ENABLE;
    settings.fRtsControl = RTS_CONTROL_ENABLE;
    settings.fDsrSensitivity = FALSE;
    settings.fTXContinueOnXoff = TRUE;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    settings.fErrorChar = FALSE;
    settings.fNull = FALSE;
    settings.fAbortOnError = FALSE;
    if (::SetCommState(Handle(handle_), &settings) == FALSE) {
        return LastError();
    }
    return 0;
}

int SerialLine::PurgeInput() noexcept {
    if (!IsOpen()) {
        return ERROR_INVALID_HANDLE;
    }
    if (pipe_) {
        std::array<std::uint8_t, 64> discard{};
        std::uint64_t ignored = 0;
        std::ptrdiff_t n = 0;
        while ((n = ReadPipeSlice(Handle(handle_), discard.data(), discard.size(),
                                  std::chrono::milliseconds{0}, ignored)) > 0) {
        }
        return n < 0 ? static_cast<int>(-n) : 0;
    }
    return ::PurgeComm(Handle(handle_), PURGE_RXCLEAR | PURGE_RXABORT) != FALSE ? 0 : LastError();
}

int SerialLine::Write(const std::uint8_t* data, std::size_t count,
                      std::chrono::milliseconds timeout) noexcept {
    if (!IsOpen()) {
        return ERROR_INVALID_HANDLE;
    }
    if (pipe_) {
        // The server reads at once; its buffer holds far more than a frame.
        DWORD n = 0;
        if (::WriteFile(Handle(handle_), data, static_cast<DWORD>(count), &n, nullptr) == FALSE) {
            return LastError();
        }
        return n == count ? 0 : ERROR_TIMEOUT;
    }
    // The whole write is bounded by one constant; reads are not touched.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = Milliseconds(timeout) == 0 ? 1 : Milliseconds(timeout);
    if (::SetCommTimeouts(Handle(handle_), &timeouts) == FALSE) {
        return LastError();
    }
    std::size_t written = 0;
    while (written < count) {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(count - written);
        if (::WriteFile(Handle(handle_), data + written, chunk, &n, nullptr) == FALSE) {
            return LastError();
        }
        if (n == 0) {
            // The timeout ran out with no room on the line: it is stuck.
            return ERROR_TIMEOUT;
        }
        written += n;
    }
    return 0;
}

// Each slice returns at the first byte, so neither a look first nor a
// minimum count changes what a read does here.
std::ptrdiff_t SerialLine::Read(std::uint8_t* buffer, std::size_t capacity,
                                std::chrono::milliseconds timeout, ReadStart /*start*/,
                                std::size_t /*awaited*/) noexcept {
    if (!IsOpen()) {
        return -static_cast<std::ptrdiff_t>(ERROR_INVALID_HANDLE);
    }
    if (capacity == 0) {
        return 0;
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (Interrupted(interrupt_)) {
            return -static_cast<std::ptrdiff_t>(InterruptedError());
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const auto slice = std::max(std::chrono::milliseconds{0}, std::min(left, kSlice));
        const std::ptrdiff_t n =
            pipe_ ? ReadPipeSlice(Handle(handle_), buffer, capacity, slice, wakeups_)
                  : ReadSlice(Handle(handle_), buffer, capacity, slice, wakeups_);
        if (n != 0 || left <= kSlice) {
            return n;
        }
    }
}

std::string SerialLine::DescribeError(int error) {
    return WindowsErrorText(static_cast<std::uint32_t>(error));
}

}  // namespace vm30::station
