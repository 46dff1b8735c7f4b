// The service's platform on POSIX: signals, mode 0600 files, no service
// manager of its own (systemd starts the program as it is).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "forecourt/Platform.h"

namespace vm30::forecourt::platform {

namespace {

constexpr int kMallocArenas = 4;

sigset_t StopSignals() {
    sigset_t signals{};
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

void PrepareProcess() {
    // Each thread that allocates gets a malloc arena of its own, up to eight
    // per core, and keeps what it freed: with the pool of HTTP workers that
    // was most of the resident memory. A few arenas carry this service.
    ::mallopt(M_ARENA_MAX, kMallocArenas);
    // Everything the service creates (the database, its WAL and SHM files,
    // the token, the simulated lines' links) is for its own user alone.
    ::umask(077);
    // Every connection takes a descriptor: the soft limit (often 1024) is
    // raised to the hard one, so that service.max_connections can be reached.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The signals are blocked in every thread started after this, so only the
// wait sees them.
StopRequest::StopRequest() {
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

StopRequest::~StopRequest() = default;

std::string StopRequest::Wait() const {
    const sigset_t signals = StopSignals();
    int signal = 0;
    sigwait(&signals, &signal);
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

bool CreatePrivateFile(const std::string& path, const std::string& contents,
                       const std::string& what) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw std::runtime_error(what + " " + path + ": cannot create: " + std::strerror(errno));
    }
    const bool written =
        ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        throw std::runtime_error(what + " " + path + ": cannot write");
    }
    return true;
}

void CheckPrivateFile(const std::string& path, const std::string& what) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw std::runtime_error(what + " " + path +
                                 " can be read by others; make it mode 0600 (chmod 600)");
    }
}

int PrepareListenSocket(std::uintptr_t socket) {
    const int on = 1;
    return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
               ? 0
               : errno;
}

std::string RandomSourceToken() { return "/dev/urandom"; }

void CreateEmptyPrivateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error(path + ": cannot create: " + std::strerror(errno));
    }
    ::close(fd);
}

void SyncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error(path + ": cannot write to disk: " + reason);
    }
    ::close(fd);
}

void SyncFolderOf(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

namespace {

void OwnLikeFolder(int fd, const std::string& path) {
    struct stat folder {};
    if (::geteuid() == 0 &&
        ::stat(std::filesystem::absolute(path).parent_path().c_str(), &folder) == 0) {
        static_cast<void>(::fchown(fd, folder.st_uid, folder.st_gid));
    }
}

}  // namespace

void OwnLikeFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        OwnLikeFolder(fd, path);
        ::close(fd);
    }
}

void NarrowDatabaseFiles(const std::string& path) {
    // SQLite gives its WAL and SHM files the database file's mode, whatever
    // the process's umask.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("database " + path + ": cannot open: " + std::strerror(errno));
    }
    struct stat info {};
    const bool narrowed =
        ::fstat(fd, &info) == 0 && ((info.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0);
    ::close(fd);
    if (!narrowed) {
        throw std::runtime_error("database " + path +
                                 ": cannot be made readable by its owner alone (mode 0600)");
    }
    // A WAL or SHM file left by an earlier run is reused as it is.
    for (const char* suffix : {"-wal", "-shm"}) {
        ::chmod((path + suffix).c_str(), 0600);  // absent: nothing to narrow
    }
}

std::intptr_t LockFile(const std::string& path, const std::string& database) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("database " + database + ": cannot open its lock file " + path +
                                 ": " + std::strerror(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const std::string reason = std::strerror(errno);
        const bool held = errno == EWOULDBLOCK;
        char pid[32] = {};
        const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        ::close(fd);
        if (!held) {
            throw std::runtime_error("database " + database + ": cannot lock " + path + ": " +
                                     reason);
        }
        std::string holder(pid, n > 0 ? static_cast<std::size_t>(n) : 0);
        holder.erase(holder.find_last_not_of("\n ") + 1);
        throw std::runtime_error("database " + database + " is in use by a running service" +
                                 (holder.empty() ? std::string() : " (pid " + holder + ")"));
    }
    OwnLikeFolder(fd, path);
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        static_cast<void>(::pwrite(fd, pid.data(), pid.size(), 0));
    }
    return fd;
}

void UnlockFile(std::intptr_t lock) {
    if (lock >= 0) {
        ::close(static_cast<int>(lock));  // the lock goes with the descriptor
    }
}

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

int InstallService(const ServiceInstall& /*service*/) {
    std::cerr << "vm30-forecourt: service install: no service manager here; use the systemd unit\n";
    return 1;
}

int UninstallService(const std::string& /*name*/) {
    std::cerr << "vm30-forecourt: service uninstall: no service manager here; use the systemd "
                 "unit\n";
    return 1;
}

int RunService(const std::string& /*name*/,
               const std::function<int(const std::function<void()>& ready)>& /*body*/) {
    std::cerr << "vm30-forecourt: service run: no service manager here; use the systemd unit\n";
    return 1;
}

std::string DefaultServiceDataDir() { return "."; }

std::string ProgramPath(const char* argv0) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(argv0) : self.string();
}

}  // namespace vm30::forecourt::platform
