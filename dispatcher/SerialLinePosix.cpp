// The serial line on POSIX systems: a terminal device in raw mode through
// termios, held for this program alone (TIOCEXCL and an advisory flock),
// read and written without blocking and waited on with poll together with
// the dispatcher's interrupt pipe, so that every wait is bounded by the
// caller's timeout and a cancel ends it at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

#include "dispatcher/LineModes.h"
#include "dispatcher/SerialLine.h"
#include "protocol/TermiosSpeed.h"

namespace vm30::station {

namespace {

int Descriptor(std::intptr_t handle) noexcept { return static_cast<int>(handle); }

int InterruptFd(const LineInterrupt* interrupt) noexcept {
    return interrupt == nullptr ? -1 : Descriptor(interrupt->Handle());
}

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

timespec Timespec(std::chrono::nanoseconds time) noexcept {
    if (time.count() <= 0) {
        return timespec{0, 0};
    }
    constexpr std::chrono::hours kLongest{24};
    time = std::min<std::chrono::nanoseconds>(time, kLongest);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time);
    return timespec{static_cast<time_t>(seconds.count()),
                    static_cast<long>((time - seconds).count())};
}

// Waits for the events on the descriptor (fd -1: for nothing but the
// interrupt) and on the interrupt's pipe; 0 when the events came,
// ETIMEDOUT, ECANCELED for the interrupt, or an error number (a hang-up is
// EIO: the device went away). Each return of ppoll is one wake-up.
int Wait(int fd, short events, std::chrono::nanoseconds timeout, int interrupt,
         std::uint64_t& wakeups) noexcept {
    std::array<pollfd, 2> entries{pollfd{fd, events, 0}, pollfd{interrupt, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int ready = 0;
    do {
        const timespec left = Timespec(deadline - std::chrono::steady_clock::now());
        ready = ::ppoll(entries.data(), entries.size(), &left, nullptr);
        ++wakeups;
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return errno;
    }
    if ((entries[1].revents & POLLIN) != 0) {
        return ECANCELED;
    }
    if (ready == 0) {
        return ETIMEDOUT;
    }
    if ((entries[0].revents & events) != 0) {
        return 0;
    }
    if ((entries[0].revents & POLLNVAL) != 0) {
        return EBADF;
    }
    return EIO;
}

// A terminal that reads 0 bytes after poll called it readable has either
// hung up or had its input taken by another reader; only the line's own
// report tells the two apart.
bool HungUp(int fd) noexcept {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The settings Configure made are kept in the line's own storage, opaque
// to the platform-neutral header.
using StoredSettings = std::array<unsigned char, 64>;
static_assert(sizeof(termios) <= sizeof(StoredSettings) && alignof(termios) <= 8);

// glibc's tcsetattr reads the settings back before and after it sets them
// (three calls); the kernel's own request is one. On these machines the
// kernel's settings structure is the first part of glibc's.
#if defined(__linux__) && defined(__GLIBC__) && \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__))
static_assert(offsetof(termios, c_cc) == 17 && VMIN < 19);
int ReadSettings(int fd, termios& settings) noexcept {
    return ::ioctl(fd, TCGETS, &settings) == 0 ? 0 : errno;
}
int ApplySettings(int fd, const termios& settings) noexcept {
    return ::ioctl(fd, TCSETS, &settings) == 0 ? 0 : errno;
}
#else
int ReadSettings(int fd, termios& settings) noexcept {
    return ::tcgetattr(fd, &settings) == 0 ? 0 : errno;
}
int ApplySettings(int fd, const termios& settings) noexcept {
    return ::tcsetattr(fd, TCSANOW, &settings) == 0 ? 0 : errno;
}
#endif

// poll calls a terminal in raw mode readable only once its minimum count
// (VMIN, VTIME 0) of bytes is there; reads without blocking still return
// whatever is there. Changed only when another count is wanted: one call,
// from the kept settings.
int SetMinimum(int fd, const StoredSettings& stored, std::uint8_t& minimum,
               std::size_t wanted) noexcept {
    constexpr std::size_t kMost = 255;
    const auto count = static_cast<std::uint8_t>(std::clamp<std::size_t>(wanted, 1, kMost));
    if (count == minimum) {
        return 0;
    }
    termios settings{};
    std::memcpy(&settings, stored.data(), sizeof settings);
    settings.c_cc[VMIN] = count;
    if (const int error = ApplySettings(fd, settings); error != 0) {
        return error;
    }
    minimum = count;
    return 0;
}

// ASYNC_LOW_LATENCY where the device's driver knows it (USB adapters, UARTs
// on Linux); a pseudo-terminal and other systems have nothing to set.
bool AskLowLatency(int fd) noexcept {
#ifdef __linux__
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        return false;
    }
    constexpr auto kLowLatency = static_cast<unsigned>(ASYNC_LOW_LATENCY);
    auto flags = static_cast<unsigned>(serial.flags);
    if ((flags & kLowLatency) != 0) {
        return true;
    }
    flags |= kLowLatency;
    serial.flags = static_cast<int>(flags);
    return ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
#else
    (void)fd;
    return false;
#endif
}

}  // namespace

LineInterrupt::LineInterrupt() {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create the line interrupt");
    }
    read_ = ends[0];
    write_ = ends[1];
}

LineInterrupt::~LineInterrupt() {
    ::close(Descriptor(read_));
    ::close(Descriptor(write_));
}

void LineInterrupt::Raise() noexcept {
    const int saved = errno;
    raised_.store(true);
    const std::uint8_t byte = 1;
    // A full pipe is readable already; nothing is lost when this fails.
    [[maybe_unused]] const ::ssize_t n = ::write(Descriptor(write_), &byte, 1);
    errno = saved;
}

void LineInterrupt::Clear() noexcept {
    raised_.store(false);
    std::array<std::uint8_t, 64> sink{};
    while (::read(Descriptor(read_), sink.data(), sink.size()) > 0) {
    }
}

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
    // A second program on the line would take the replies of the first. The
    // lock is checked before TIOCEXCL, so that a refused open leaves the
    // holder's exclusive mode alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? EBUSY : error;
    }
    // Further opens of the device fail with EBUSY (root passes; the lock
    // still stops every program of ours).
    ::ioctl(fd, TIOCEXCL);
    handle_ = fd;
    return 0;
}

void SerialLine::Close() noexcept {
    if (handle_ >= 0) {
        // The exclusive mode would outlive this descriptor while another one
        // keeps the terminal open, and keep this program out on a reopen.
        ::ioctl(Descriptor(handle_), TIOCNXCL);
        ::close(Descriptor(handle_));
        handle_ = -1;
        lowLatency_ = false;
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
    // Reads never block on the line (O_NONBLOCK): poll does the waiting,
    // and the minimum count tells poll how many bytes to wait for.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (::cfsetispeed(&settings, constant) != 0 || ::cfsetospeed(&settings, constant) != 0) {
        return errno;
    }
    if (::tcsetattr(Descriptor(handle_), TCSANOW, &settings) != 0) {
        return errno;
    }
    // Kept as the system holds them, for the minimum count's changes.
    termios held{};
    if (const int error = ReadSettings(Descriptor(handle_), held); error != 0) {
        return error;
    }
    std::memcpy(settings_.data(), &held, sizeof held);
    minimum_ = 1;
    lowLatency_ = AskLowLatency(Descriptor(handle_));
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
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left.count() <= 0) {
            return ETIMEDOUT;
        }
        if (const int error =
                Wait(Descriptor(handle_), POLLOUT, left, InterruptFd(interrupt_), wakeups_);
            error != 0) {
            return error;
        }
    }
    return 0;
}

std::ptrdiff_t SerialLine::Read(std::uint8_t* buffer, std::size_t capacity,
                                std::chrono::milliseconds timeout, ReadStart start,
                                std::size_t awaited) noexcept {
    if (!IsOpen()) {
        return -EBADF;
    }
    if (capacity == 0) {
        return 0;
    }
    const int fd = Descriptor(handle_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool look = start == ReadStart::Look;
    bool readable = false;  // poll called the line readable
    bool last = false;      // the wait is over: this look is the last one
    for (;;) {
        if (look) {
            const ::ssize_t n = ::read(fd, buffer, capacity);
            if (n > 0) {
                return n;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return -errno;
            }
            if (n == 0 && readable && HungUp(fd)) {
                return -EIO;
            }
            if (last) {
                return 0;
            }
        }
        look = true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (readable && left.count() <= 0) {
            return 0;
        }
        if (const int error = SetMinimum(fd, settings_, minimum_, awaited); error != 0) {
            return -error;
        }
        const int error = Wait(fd, POLLIN, left, InterruptFd(interrupt_), wakeups_);
        if (error == ETIMEDOUT) {
            // Fewer bytes than the minimum count may have come meanwhile.
            if (minimum_ <= 1) {
                return 0;
            }
            last = true;
            readable = false;
            continue;
        }
        if (error != 0) {
            return -error;
        }
        readable = true;
    }
}

int SerialLine::Pause(std::chrono::microseconds time) noexcept {
    const int error = Wait(-1, 0, time, InterruptFd(interrupt_), wakeups_);
    return error == ECANCELED ? error : 0;
}

std::string SerialLine::DescribeError(int error) { return std::strerror(error); }

int SerialLine::InterruptedError() noexcept { return ECANCELED; }

bool SerialLine::IsInUse(int error) noexcept { return error == EBUSY; }

}  // namespace vm30::station
