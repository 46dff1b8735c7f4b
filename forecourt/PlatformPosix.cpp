// The service's platform on POSIX: signals, mode 0600 files, no service
// manager of its own (systemd starts the program as it is).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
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
