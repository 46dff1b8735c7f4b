// The stable link a simulator serves its pseudo-terminal under, and its lock.
#include "simulator/DeviceLink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace vm30::sim {

namespace {

// Where the pseudo-terminals' devices live: a link into it is a
// simulator's, left behind when one ended without removing it.
constexpr std::string_view kPtyFolder = "/dev/pts/";
// A lock file holds a process number and a newline, nothing more.
constexpr std::size_t kMaxLockText = 24;

std::string ErrnoText() { return std::strerror(errno); }

std::optional<std::string> LinkTarget(const std::string& path) {
    std::array<char, 4096> target{};
    const auto size = ::readlink(path.c_str(), target.data(), target.size() - 1);
    if (size < 0) {
        return std::nullopt;
    }
    return std::string(target.data(), static_cast<std::size_t>(size));
}

bool IsPtyLink(const std::string& path) {
    const auto target = LinkTarget(path);
    return target && target->starts_with(kPtyFolder);
}

// The lock's text: empty, or a process number and a newline. nullopt when
// the file holds anything else (it is not a lock of ours).
std::optional<std::string> LockText(int fd) {
    std::array<char, kMaxLockText + 1> text{};
    const auto size = ::pread(fd, text.data(), text.size(), 0);
    if (size < 0 || static_cast<std::size_t>(size) > kMaxLockText) {
        return std::nullopt;
    }
    std::string content(text.data(), static_cast<std::size_t>(size));
    if (!content.empty() && content.back() == '\n') {
        content.pop_back();
    }
    if (content.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return content;
}

bool SameFile(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

DeviceLink::DeviceLink(std::string path) : path_(std::move(path)), lockPath_(path_ + ".lock") {
    if (path_.empty()) {
        throw std::runtime_error("link: empty path");
    }
    Lock();
    try {
        CheckWhatIsThere();
    } catch (...) {
        Release();
        throw;
    }
}

DeviceLink::~DeviceLink() {
    Remove();
    Release();
}

void DeviceLink::Lock() {
    // Its last owner may remove the lock between our open and flock: then
    // the lock taken is on a file nobody else sees, and it is taken again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            throw std::runtime_error("link " + path_ + ": cannot open its lock " + lockPath_ +
                                     ": " + ErrnoText());
        }
        const auto text = LockText(fd);
        if (!text) {
            ::close(fd);
            throw std::runtime_error("link " + path_ + ": " + lockPath_ +
                                     " is not a simulator's lock; not touching it");
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const auto owner = LockText(fd).value_or("");
            ::close(fd);
            throw std::runtime_error("link " + path_ + " in use by " +
                                     (owner.empty() ? "another process" : "process " + owner));
        }
        if (!SameFile(fd, lockPath_)) {
            ::close(fd);
            continue;
        }
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            const std::string why = ErrnoText();
            ::unlink(lockPath_.c_str());
            ::close(fd);
            throw std::runtime_error("link " + path_ + ": cannot write its lock: " + why);
        }
        lockFd_ = fd;
        return;
    }
    throw std::runtime_error("link " + path_ + ": its lock keeps changing hands");
}

void DeviceLink::CheckWhatIsThere() const {
    struct stat there {};
    if (::lstat(path_.c_str(), &there) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw std::runtime_error("link " + path_ + ": " + ErrnoText());
    }
    if (S_ISLNK(there.st_mode)) {
        if (IsPtyLink(path_)) {
            return;  // left by a simulator that ended without removing it
        }
        throw std::runtime_error("link " + path_ + ": is a link to " +
                                 LinkTarget(path_).value_or("?") +
                                 ", not to a pseudo-terminal; not replacing it");
    }
    const char* what = S_ISDIR(there.st_mode)   ? "a directory"
                       : S_ISREG(there.st_mode) ? "a regular file"
                                                : "not a link";
    throw std::runtime_error("link " + path_ + ": is " + std::string(what) +
                             ", not a simulator's link; not replacing it");
}

void DeviceLink::PointAt(const std::string& device) {
    const std::string temporary = path_ + ".new";
    // Only a link of ours may be in the way: never a file someone made.
    if (IsPtyLink(temporary)) {
        ::unlink(temporary.c_str());
    }
    if (::symlink(device.c_str(), temporary.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create the link " + temporary);
    }
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(), "cannot create the link " + path_);
    }
    target_ = device;
}

void DeviceLink::Remove() noexcept {
    if (!target_.empty() && LinkTarget(path_) == target_) {
        ::unlink(path_.c_str());
    }
    target_.clear();
}

void DeviceLink::Release() noexcept {
    if (lockFd_ >= 0) {
        ::unlink(lockPath_.c_str());  // while still held: see Lock
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

}  // namespace vm30::sim
