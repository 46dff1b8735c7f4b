// A dispenser line served on a pseudo-terminal from a thread of its own.
#include "simulator/PtyServer.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "protocol/TermiosSpeed.h"

namespace vm30::sim {

namespace {

// Reads errno, so nothing that may change it can run between the failed call and this one. Open
// saves and restores it around close for that reason.
[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        // The value -1 marks a closed descriptor, so closing twice does nothing.
        fd = -1;
    }
}

}  // namespace

PtyServer::PtyServer(DispenserLine& line, PtyOptions options)
    : LineServer(line, options, std::move(options.monitor)),
      linkPath_(std::move(options.linkPath)) {
    std::array<int, 2> wake{};
    if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        ThrowErrno("simulator: cannot create the wake-up pipe");
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    try {
        if (!linkPath_.empty()) {
            link_.emplace(linkPath_);
        }
        const std::lock_guard lock(Mutex());
        Open();
    } catch (...) {
        link_.reset();
        CloseFd(wakeRead_);
        CloseFd(wakeWrite_);
        throw;
    }
    StartServing();
}

PtyServer::~PtyServer() {
    StopServing();
    const std::lock_guard lock(Mutex());
    Close();
    CloseFd(wakeRead_);
    CloseFd(wakeWrite_);
}

// Expects the mutex to be held. The members are set only after the terminal is ready, so an
// earlier failure leaves the line down with nothing to undo.
void PtyServer::Open() {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        ThrowErrno("simulator: cannot open a pseudo-terminal");
    }
    std::array<char, 128> name{};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name.data(), name.size()) != 0) {
        const int error = errno;
        ::close(master);
        errno = error;
        ThrowErrno("simulator: cannot prepare the pseudo-terminal");
    }
    // The server keeps the device side open itself, so the master does not report a hang-up
    // whenever the far program closes the device.
    int slave = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        const int error = errno;
        ::close(master);
        errno = error;
        ThrowErrno("simulator: cannot open the pseudo-terminal's device");
    }
    // Raw from the start: an echoing line would hand every reply back to
    // the simulator before the far side has set the line up.
    termios settings{};
    if (::tcgetattr(slave, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::cfsetispeed(&settings, protocol::TermiosSpeed(4800));
        ::cfsetospeed(&settings, protocol::TermiosSpeed(4800));
        ::tcsetattr(slave, TCSANOW, &settings);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    master_ = master;
    slave_ = slave;
    slavePath_ = name.data();
    if (link_) {
        try {
            link_->PointAt(slavePath_);
        } catch (const std::system_error&) {
            // A link that cannot be set takes the terminal down again, so LineUp does not report a
            // line that nobody can find by its link.
            Close();
            throw;
        }
    }
}

void PtyServer::Close() {
    // The link is removed only while the terminal is open, so a repeated call leaves it alone.
    if (link_ && master_ >= 0) {
        link_->Remove();
    }
    CloseFd(slave_);
    CloseFd(master_);
}

std::string PtyServer::DevicePath() const {
    if (!linkPath_.empty()) {
        return linkPath_;
    }
    return SlavePath();
}

std::string PtyServer::SlavePath() const {
    const std::lock_guard lock(Mutex());
    return slavePath_;
}

bool PtyServer::LineUp() const {
    const std::lock_guard lock(Mutex());
    return master_ >= 0;
}

PtyServer::Counters PtyServer::Stats() const {
    const std::lock_guard lock(Mutex());
    return counters_;
}

void PtyServer::Wake() {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wakeWrite_, &byte, 1);
}

void PtyServer::DropDevice() {
    if (master_ >= 0) {
        Close();
        ++counters_.drops;
    }
}

void PtyServer::RestoreDevice() {
    if (master_ < 0) {
        try {
            Open();
        } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch)
            // LineUp() tells the caller the line stayed down.
        }
    }
}

void PtyServer::Write(std::span<const std::uint8_t> bytes) {
    int master = -1;
    {
        const std::lock_guard lock(Mutex());
        master = master_;
        counters_.bytesOut += bytes.size();
    }
    // Nobody reading the line: the bytes are lost, as on a wire.
    [[maybe_unused]] const auto written = ::write(master, bytes.data(), bytes.size());
}

void PtyServer::Run() {
    std::array<std::uint8_t, 256> buffer{};
    while (TakeRequest()) {
        int master = -1;
        {
            const std::lock_guard lock(Mutex());
            master = master_;
        }
        std::array<pollfd, 2> fds{{{wakeRead_, POLLIN, 0}, {master, POLLIN, 0}}};
        const nfds_t count = master >= 0 ? 2 : 1;
        if (::poll(fds.data(), count, -1) < 0) {
            continue;  // interrupted
        }
        if ((fds[0].revents & POLLIN) != 0) {
            std::array<char, 64> drain{};
            while (::read(wakeRead_, drain.data(), drain.size()) > 0) {
            }
        }
        if (count < 2 || fds[1].revents == 0) {
            continue;
        }
        const auto got = ::read(master, buffer.data(), buffer.size());
        const auto now = std::chrono::steady_clock::now();
        if (got <= 0) {
            // A hang-up or error that poll keeps reporting: do not spin.
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            WaitUntil(now + std::chrono::milliseconds(10));
            continue;
        }
        const auto size = static_cast<std::size_t>(got);
        {
            const std::lock_guard lock(Mutex());
            counters_.bytesIn += size;
        }
        Answer(std::span<const std::uint8_t>(buffer.data(), size), now);
    }
}

}  // namespace vm30::sim
