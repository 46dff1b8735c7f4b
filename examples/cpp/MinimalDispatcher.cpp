// A host's own minimal POSIX serial dispatcher: open, configure, transfer.
#include "MinimalDispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

namespace {

// Waits at most `ms` for one byte; false on silence or a failed line.
bool ReadByte(int fd, std::uint8_t& byte, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && ::read(fd, &byte, 1) == 1;
}

}  // namespace

MinimalDispatcher::~MinimalDispatcher() {
    for (Line& line : lines_) {
        if (line.fd >= 0) {
            ::close(line.fd);
        }
    }
}

MinimalDispatcher::Line* MinimalDispatcher::Find(std::uint8_t channel) {
    return channel >= 1 && channel <= 20 ? &lines_[channel] : nullptr;
}

void MinimalDispatcher::AssignLine(std::uint8_t channel, std::string path) {
    if (Line* line = Find(channel)) {
        line->path = std::move(path);
    }
}

// Slot 17. The driver asks for mode 11 at 4800 bit/s: 8 data bits, no
// parity, 1 stop bit, raw.
std::int32_t MinimalDispatcher::Configure(std::uint8_t channel, std::int32_t mode,
                                          std::int32_t speed) {
    Line* line = Find(channel);
    if (line == nullptr || mode != 11 || speed != 4800) {
        return kNotOpen;
    }
    if (line->fd < 0) {
        line->fd = ::open(line->path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    termios tio{};
    if (line->fd < 0 || ::tcgetattr(line->fd, &tio) != 0) {
        return line->lastFailure = kNotOpen;
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B4800);
    ::cfsetospeed(&tio, B4800);
    tio.c_cflag |= CLOCAL | CREAD;
    return line->lastFailure = ::tcsetattr(line->fd, TCSANOW, &tio) == 0 ? 0 : kIoError;
}

// Slot 0. Never raises: every failure is a non-zero code, kept for slot 1.
std::int32_t MinimalDispatcher::Transfer(std::uint8_t channel, const std::uint8_t* frame,
                                         std::uint8_t frameLength, std::uint8_t* reply,
                                         std::uint8_t replyLength) {
    Line* line = Find(channel);
    if (line == nullptr || line->fd < 0) {
        return line == nullptr ? kNotOpen : line->lastFailure = kNotOpen;
    }
    // Input waiting now is a late reply to an earlier request: drop it.
    ::tcflush(line->fd, TCIFLUSH);
    if (::write(line->fd, frame, frameLength) != frameLength) {
        return line->lastFailure = kIoError;
    }
    line->lastFailure = Collect(*line, channel, reply, replyLength);
    return line->lastFailure;
}

// The reply from its start byte 0xAA on, exactly replyLength bytes, then
// the driver's validator, whose verdict decides.
std::int32_t MinimalDispatcher::Collect(Line& line, std::uint8_t channel, std::uint8_t* reply,
                                        std::uint8_t replyLength) {
    std::uint8_t byte = 0;
    do {  // noise before the start byte is dropped
        if (!ReadByte(line.fd, byte, 150)) {
            return kNoReply;
        }
    } while (byte != 0xAA);
    std::uint8_t count = 0;
    reply[count++] = byte;
    while (count < replyLength) {
        if (!ReadByte(line.fd, byte, 50)) {
            return kShortReply;
        }
        reply[count++] = byte;
    }
    if (!line.validator) {
        return kRejected;  // every reply must be judged
    }
    return line.validator(channel, reply, replyLength, count, 0) ? 0 : kRejected;
}

// Slot 1: the driver asks only after Transfer or GetLinkState raised, and
// takes 0 for success: never answer 0 here.
std::int32_t MinimalDispatcher::GetLastFailure(std::uint8_t channel) {
    const Line* line = Find(channel);
    return line == nullptr || line->lastFailure == 0 ? kIoError : line->lastFailure;
}

// Slot 2: the validator's verdict (0x00, 0xDE, 0xDF, 0xF6); a log could keep it.
void MinimalDispatcher::SetReplyStatus(std::uint8_t, std::uint8_t) {}

// Slot 4: 1 while the line is open, so the validator judges and the driver decodes.
std::uint8_t MinimalDispatcher::GetLinkState(std::uint8_t channel) {
    const Line* line = Find(channel);
    return line != nullptr && line->fd >= 0 ? 1 : 0;
}

// Slot 19: renewed before every exchange; the driver object it is bound to
// may differ from one exchange to the next.
void MinimalDispatcher::SetValidator(std::uint8_t channel, vm30::ReplyValidator validator) {
    if (Line* line = Find(channel)) {
        line->validator = validator;
    }
}

// Slot 21: call it after reopening a line to have the driver's settings
// applied again. This dispatcher never reopens, so it only keeps it.
void MinimalDispatcher::SetSettingsHandler(std::uint8_t channel,
                                           vm30::LineSettingsHandler handler) {
    if (Line* line = Find(channel)) {
        line->settings = handler;
    }
}
