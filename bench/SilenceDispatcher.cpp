// The silence-ended dispatcher the benchmarks compare the station's with.
#include "bench/SilenceDispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "link/FrameLayout.h"
#include "protocol/TermiosSpeed.h"

namespace vm30::bench {

namespace {

constexpr std::int32_t kLineMode = 11;  // 8 data bits, no parity, 1 stop bit
// Start bit, 8 data bits and stop bit.
constexpr unsigned kBitsPerCharacter = 10;

// Waits at most `wait` for input on fd: true when there is some.
bool WaitReadable(int fd, std::chrono::nanoseconds wait) {
    pollfd descriptor{fd, POLLIN, 0};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    // ppoll takes nanoseconds, which the silence time needs: 7.29 ms becomes 0 s and 7291666 ns,
    // where poll could only wait whole milliseconds.
    timespec timeout{static_cast<std::time_t>(seconds.count()),
                     static_cast<long>((wait - seconds).count())};
    for (;;) {
        const int ready = ppoll(&descriptor, 1, &timeout, nullptr);
        // Only an interrupting signal repeats the wait. A timeout gives 0 and another error -1,
        // and both are reported as no input.
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

}  // namespace

SilenceDispatcher::~SilenceDispatcher() {
    for (Line& line : lines_) {
        if (line.fd >= 0) {
            ::close(line.fd);
        }
    }
}

// Channels count from 1 and slots from 0: channel 20 is lines_[19]. Channels 0 and 21 upwards give
// null, which callers must test.
SilenceDispatcher::Line* SilenceDispatcher::LineOf(std::uint8_t channel) noexcept {
    if (channel < 1 || channel > lines_.size()) {
        return nullptr;
    }
    return &lines_[channel - 1U];
}

void SilenceDispatcher::SetDevice(std::uint8_t channel, std::string path) {
    if (Line* line = LineOf(channel)) {
        line->path = std::move(path);
    }
}

// The device is opened once; later calls keep the descriptor and only set the line again, so a
// path changed after that has no effect.
std::int32_t SilenceDispatcher::Configure(std::uint8_t channel, std::int32_t mode,
                                          std::int32_t speed) {
    Line* line = LineOf(channel);
    const speed_t termiosSpeed = protocol::TermiosSpeed(speed);
    if (line == nullptr || mode != kLineMode || termiosSpeed == B0) {
        return kLineNotOpen;
    }
    if (line->fd < 0) {
        // O_NONBLOCK keeps open from waiting for a carrier and makes read and write return EAGAIN,
        // which Transfer handles. O_NOCTTY keeps the line from becoming the controlling terminal.
        line->fd = ::open(line->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (line->fd < 0) {
            return kLineNotOpen;
        }
    }
    termios settings{};
    if (tcgetattr(line->fd, &settings) != 0) {
        return kIoError;
    }
    // Raw mode stops echo, line editing and character translation, which would alter binary
    // frames. CLOCAL ignores the modem lines and CREAD enables the receiver.
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&settings, termiosSpeed);
    cfsetospeed(&settings, termiosSpeed);
    if (tcsetattr(line->fd, TCSANOW, &settings) != 0) {
        return kIoError;
    }
    // 3.5 character times: 7.29 ms at 4800 bit/s.
    line->silence = std::chrono::nanoseconds(35LL * kBitsPerCharacter * 100'000'000LL / speed);
    return 0;
}

std::int32_t SilenceDispatcher::Transfer(std::uint8_t channel, const std::uint8_t* frame,
                                         std::uint8_t frameLength, std::uint8_t* reply,
                                         std::uint8_t replyLength) {
    Line* line = LineOf(channel);
    if (line == nullptr || line->fd < 0) {
        return kLineNotOpen;
    }
    auto fail = [line](std::int32_t code) {
        line->lastFailure = code;
        return code;
    };
    int pending = 0;
    // Counted before the flush, which discards these bytes.
    if (ioctl(line->fd, FIONREAD, &pending) == 0 && pending > 0) {
        line->lateBytes += static_cast<std::uint64_t>(pending);
    }
    tcflush(line->fd, TCIFLUSH);
    std::size_t written = 0;
    while (written < frameLength) {
        // A write may take only part of the frame; the loop goes on from there, and EAGAIN or
        // EINTR leaves the position unchanged.
        const ssize_t n = ::write(line->fd, frame + written, frameLength - written);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return fail(kIoError);
        }
        written += n > 0 ? static_cast<std::size_t>(n) : 0U;
    }

    // Collect until the line falls silent; every byte counts, the frame is
    // taken from its start byte on and cut at the length the caller holds.
    std::uint8_t count = 0;
    bool started = false;
    std::chrono::nanoseconds wait = responseTimeout_;
    while (WaitReadable(line->fd, wait)) {
        std::uint8_t chunk[64];
        const ssize_t n = ::read(line->fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return fail(kIoError);
        }
        // End of file stays readable, so going on would spin without ever reaching silence.
        if (n == 0) {
            return fail(kIoError);
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (!started && chunk[i] != frame::kStartByte) {
                // The simulated line sends no noise: this is the tail of
                // an earlier reply, cut short by the silence rule.
                ++line->lateBytes;
                continue;
            }
            started = true;
            // Surplus bytes are read but dropped, so the exchange still lasts until silence and
            // count never passes replyLength.
            if (count < replyLength) {
                reply[count++] = chunk[i];
            }
        }
        // The long response timeout holds until the start byte is seen; from then on the short
        // silence time ends the reply.
        if (started) {
            wait = line->silence;
        }
    }
    if (!started) {
        return fail(kNoReply);
    }
    if (count < replyLength) {
        return fail(kShortReply);
    }
    // Cleared first, so that a verdict from an earlier reply cannot leak into this result. A
    // verdict of 3 gives 0x103, none gives 0x100, and without a validator the reply is accepted.
    line->verdictReported = false;
    if (line->validator && !line->validator(channel, reply, 0, count, 0)) {
        return fail(kRejected + (line->verdictReported ? line->verdict : 0));
    }
    line->lastFailure = 0;
    return 0;
}

std::uint64_t SilenceDispatcher::LateBytes() const noexcept {
    std::uint64_t bytes = 0;
    for (const Line& line : lines_) {
        bytes += line.lateBytes;
    }
    return bytes;
}

std::int32_t SilenceDispatcher::GetLastFailure(std::uint8_t channel) {
    const Line* line = LineOf(channel);
    // A channel that is out of range or has no recorded failure yields kIoError, so the result is
    // never 0.
    return line != nullptr && line->lastFailure != 0 ? line->lastFailure : kIoError;
}

void SilenceDispatcher::SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) {
    if (Line* line = LineOf(channel)) {
        line->verdict = verdict;
        line->verdictReported = true;
    }
}

std::uint8_t SilenceDispatcher::GetLinkState(std::uint8_t channel) {
    const Line* line = LineOf(channel);
    return line != nullptr && line->fd >= 0 ? 1 : 0;
}

void SilenceDispatcher::SetValidator(std::uint8_t channel, ReplyValidator validator) {
    if (Line* line = LineOf(channel)) {
        line->validator = validator;
    }
}

void SilenceDispatcher::SetSettingsHandler(std::uint8_t /*channel*/,
                                           LineSettingsHandler /*handler*/) {}

}  // namespace vm30::bench
