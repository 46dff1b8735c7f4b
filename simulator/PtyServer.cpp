// A dispenser line served on a pseudo-terminal from a thread of its own.
#include "simulator/PtyServer.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "protocol/TermiosSpeed.h"

namespace vm30::sim {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

PtyServer::PtyServer(DispenserLine& line, PtyOptions options)
    : line_(line),
      options_(std::move(options)),
      byteTime_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(options_.bitsPerByte) /
                                        static_cast<double>(options_.bitsPerSecond)))),
      adapter_(options_.adapter) {
    if (options_.bitsPerSecond <= 0 || options_.bitsPerByte <= 0) {
        throw std::invalid_argument("simulator: line speed and bits per byte must be positive");
    }
    std::array<int, 2> wake{};
    if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        ThrowErrno("simulator: cannot create the wake-up pipe");
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    try {
        if (!options_.linkPath.empty()) {
            link_.emplace(options_.linkPath);
        }
        const std::lock_guard lock(mutex_);
        Open();
    } catch (...) {
        link_.reset();
        CloseFd(wakeRead_);
        CloseFd(wakeWrite_);
        throw;
    }
    thread_ = std::thread([this] { Run(); });
}

PtyServer::~PtyServer() {
    {
        const std::lock_guard lock(mutex_);
        request_ = Request::Stop;
    }
    changed_.notify_all();
    Wake();
    thread_.join();
    const std::lock_guard lock(mutex_);
    Close();
    CloseFd(wakeRead_);
    CloseFd(wakeWrite_);
}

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
            Close();
            throw;
        }
    }
}

void PtyServer::Close() {
    if (link_ && master_ >= 0) {
        link_->Remove();
    }
    CloseFd(slave_);
    CloseFd(master_);
}

std::string PtyServer::DevicePath() const {
    if (!options_.linkPath.empty()) {
        return options_.linkPath;
    }
    return SlavePath();
}

std::string PtyServer::SlavePath() const {
    const std::lock_guard lock(mutex_);
    return slavePath_;
}

bool PtyServer::LineUp() const {
    const std::lock_guard lock(mutex_);
    return master_ >= 0;
}

PtyServer::Counters PtyServer::Stats() const {
    const std::lock_guard lock(mutex_);
    return counters_;
}

void PtyServer::DropLine() { Command(Request::Drop); }

void PtyServer::RestoreLine() { Command(Request::Restore); }

void PtyServer::Command(Request request) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return request_ == Request::None || stopping_; });
    request_ = request;
    lock.unlock();
    changed_.notify_all();
    Wake();
    lock.lock();
    changed_.wait(lock, [this] { return request_ == Request::None || stopping_; });
}

void PtyServer::Wake() const {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wakeWrite_, &byte, 1);
}

bool PtyServer::TakeRequest() {
    std::unique_lock lock(mutex_);
    switch (request_) {
        case Request::None:
            return true;
        case Request::Drop:
            if (master_ >= 0) {
                Close();
                ++counters_.drops;
            }
            line_.ResetReceiver();
            break;
        case Request::Restore:
            if (master_ < 0) {
                try {
                    Open();
                } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch)
                    // LineUp() tells the caller the line stayed down.
                }
            }
            break;
        case Request::Stop:
            stopping_ = true;
            break;
    }
    request_ = Request::None;
    lock.unlock();
    changed_.notify_all();
    return !stopping_;
}

bool PtyServer::WaitUntil(SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_until(lock, deadline, [this] { return request_ != Request::None; });
}

void PtyServer::SetAdapter(const AdapterModel& adapter) {
    const std::lock_guard lock(mutex_);
    adapter_ = adapter;
}

AdapterModel PtyServer::Adapter() const {
    const std::lock_guard lock(mutex_);
    return adapter_;
}

void PtyServer::Write(std::span<const std::uint8_t> bytes) {
    int master = -1;
    {
        const std::lock_guard lock(mutex_);
        master = master_;
        counters_.bytesOut += bytes.size();
    }
    // Nobody reading the line: the bytes are lost, as on a wire.
    [[maybe_unused]] const auto written = ::write(master, bytes.data(), bytes.size());
}

bool PtyServer::Emit(std::span<const std::uint8_t> bytes, SteadyTime first,
                     std::chrono::steady_clock::duration step) {
    const AdapterModel adapter = Adapter();
    const auto handOver = [&](std::size_t i) {
        return HandOverTime(adapter, epoch_, first + static_cast<long>(i) * step);
    };
    // Bytes the adapter hands over at the same moment go in one write.
    std::size_t i = 0;
    while (i < bytes.size()) {
        const SteadyTime at = handOver(i);
        std::size_t end = i + 1;
        while (end < bytes.size() && handOver(end) == at) {
            ++end;
        }
        if (at > std::chrono::steady_clock::now() && !WaitUntil(at)) {
            return false;
        }
        Write(bytes.subspan(i, end - i));
        i = end;
    }
    return true;
}

void PtyServer::Send(const Reply& reply, SteadyTime earliest) {
    if (options_.monitor) {
        options_.monitor(reply.bytes, true);
    }
    const SteadyTime start = std::max(earliest, std::chrono::steady_clock::now()) + reply.delay;
    // A byte is in at the end of its slot.
    const auto slot = options_.pace ? byteTime_ : std::chrono::steady_clock::duration{};
    const auto step = slot + reply.byteGap;
    const SteadyTime first = start + slot;
    if (!Emit(reply.bytes, first, step) || reply.bytes.empty()) {
        return;
    }
    wireFree_ = first + static_cast<long>(reply.bytes.size() - 1) * step;
}

void PtyServer::Run() {
    std::array<std::uint8_t, 256> buffer{};
    while (TakeRequest()) {
        int master = -1;
        {
            const std::lock_guard lock(mutex_);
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
            const std::lock_guard lock(mutex_);
            counters_.bytesIn += size;
        }
        const std::span<const std::uint8_t> received(buffer.data(), size);
        if (options_.monitor) {
            options_.monitor(received, false);
        }
        SteadyTime earliest = now;
        SteadyTime requestStart = now;
        if (options_.pace) {
            // The request's bytes took their time on the wire.
            requestStart = std::max(now, wireFree_);
            wireFree_ = requestStart + static_cast<long>(size) * byteTime_;
            earliest = wireFree_;
        }
        if (Adapter().echo) {
            // The converter hears each byte it puts on the wire.
            const auto slot = options_.pace ? byteTime_ : std::chrono::steady_clock::duration{};
            Emit(received, requestStart + slot, slot);
        }
        for (const auto& reply : line_.Process(received)) {
            Send(reply, earliest);
            earliest = options_.pace ? wireFree_ : std::chrono::steady_clock::now();
        }
    }
}

}  // namespace vm30::sim
