// The serial line on POSIX systems: a terminal device in raw mode through
// termios, read and written without blocking and waited on with poll, so
// that every wait is bounded by the caller's timeout.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dispatcher/LineModes.h"
#include "dispatcher/SerialLine.h"
#include "protocol/TermiosSpeed.h"

namespace vm30::station {

namespace {

int Descriptor(std::intptr_t handle) noexcept { return static_cast<int>(handle); }

// Every speed the dispatcher accepts can be set on a terminal.
static_assert(std::ranges::all_of(kLineSpeeds, [](std::int32_t speed) {
    return protocol::TermiosSpeed(speed) != B0;
}));

tcflag_t DataBitsFlag(std::uint8_t bits) noexcept {
    switch (bits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

// poll takes whole milliseconds; round up so that a wait never ends early.
int PollTimeout(std::chrono::milliseconds timeout) noexcept {
    if (timeout.count() <= 0) {
        return 0;
    }
    constexpr std::chrono::milliseconds::rep kLongest = 24L * 3600 * 1000;
    return static_cast<int>(timeout.count() < kLongest ? timeout.count() : kLongest);
}

// Waits for the events on the descriptor; 0 when they came, ETIMEDOUT, or
// an error number (a hang-up is EIO: the device went away).
int Wait(int fd, short events, std::chrono::milliseconds timeout) noexcept {
    pollfd entry{fd, events, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, PollTimeout(timeout));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return errno;
    }
    if (ready == 0) {
        return ETIMEDOUT;
    }
    if ((entry.revents & events) != 0) {
        return 0;
    }
    if ((entry.revents & POLLNVAL) != 0) {
        return EBADF;
    }
    return EIO;
}

}  // namespace

SerialLine::~SerialLine() { Close(); }

int SerialLine::Open(const char* path) noexcept {
    Close();
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    // Only a terminal can be set raw; a plain file would read as endless
    // silence or garbage.
    if (::isatty(fd) == 0) {
        const int error = errno;
        ::close(fd);
        return error == 0 ? ENOTTY : error;
    }
    handle_ = fd;
    return 0;
}

void SerialLine::Close() noexcept {
    if (handle_ >= 0) {
        ::close(Descriptor(handle_));
        handle_ = -1;
    }
}

bool SerialLine::IsOpen() const noexcept { return handle_ >= 0; }

int SerialLine::Configure(const CharacterFormat& format, std::int32_t speed) noexcept {
    if (!IsOpen()) {
        return EBADF;
    }
    const speed_t constant = protocol::TermiosSpeed(speed);
    if (constant == B0) {
        return EINVAL;
    }
    termios settings{};
    if (::tcgetattr(Descriptor(handle_), &settings) != 0) {
        return errno;
    }
    ::cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    settings.c_cflag |= CLOCAL | CREAD | DataBitsFlag(format.dataBits);
    if (format.parity != Parity::None) {
        settings.c_cflag |= PARENB;
        if (format.parity == Parity::Odd) {
            settings.c_cflag |= PARODD;
        }
    }
    if (format.stopBits == 2) {
        settings.c_cflag |= CSTOPB;
    }
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Reads never block on the line: poll does the waiting.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::cfsetispeed(&settings, constant) != 0 || ::cfsetospeed(&settings, constant) != 0) {
        return errno;
    }
    if (::tcsetattr(Descriptor(handle_), TCSANOW, &settings) != 0) {
        return errno;
    }
    return 0;
}

int SerialLine::PurgeInput() noexcept {
    if (!IsOpen()) {
        return EBADF;
    }
    return ::tcflush(Descriptor(handle_), TCIFLUSH) == 0 ? 0 : errno;
}

int SerialLine::Write(const std::uint8_t* data, std::size_t count,
                      std::chrono::milliseconds timeout) noexcept {
    if (!IsOpen()) {
        return EBADF;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t written = 0;
    while (written < count) {
        const ::ssize_t n = ::write(Descriptor(handle_), data + written, count - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return ETIMEDOUT;
        }
        if (const int error = Wait(Descriptor(handle_), POLLOUT, left); error != 0) {
            return error;
        }
    }
    return 0;
}

std::ptrdiff_t SerialLine::Read(std::uint8_t* buffer, std::size_t capacity,
                                std::chrono::milliseconds timeout) noexcept {
    if (!IsOpen()) {
        return -EBADF;
    }
    if (capacity == 0) {
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool readable = false;
    for (;;) {
        // Read first: bytes that are already there cost no poll.
        const ::ssize_t n = ::read(Descriptor(handle_), buffer, capacity);
        if (n > 0) {
            return n;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return -errno;
        }
        // A terminal that poll called readable and that reads 0 bytes has
        // hung up.
        if (n == 0 && readable) {
            return -EIO;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (readable && left.count() <= 0) {
            return 0;
        }
        const int error = Wait(Descriptor(handle_), POLLIN, left);
        if (error == ETIMEDOUT) {
            return 0;
        }
        if (error != 0) {
            return -error;
        }
        readable = true;
    }
}

std::string SerialLine::DescribeError(int error) { return std::strerror(error); }

}  // namespace vm30::station
