// The vm30-forecourt program as a child process, for the tests that kill it
// or run two of it: started with a configuration file, stopped with a signal
// of the test's choosing. Its standard error goes to a log file the test can
// show.
//
// A child never outlives the test: the destructor kills it (also when an
// assertion leaves the test early), a stop that hangs ends in SIGKILL, and
// the kernel kills it when the test program dies (a crash, CTest's timeout).
// A stray service would hold its line and steal bytes from later tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ProcessRunner.h"

namespace vm30::forecourt::test {

// A loopback port nobody listens on right now, below the range the kernel
// hands out to outgoing connections: the service takes its port
// exclusively, and an ephemeral port could meanwhile become the local end
// of some test's client connection ("... is in use").
inline int FreePort() {
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
        range >> low;
    }
    const int first = 10000;
    const int span = std::max(low - first, 1000);
    static std::atomic<unsigned> seed{static_cast<unsigned>(::getpid()) * 7919U};
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = first + static_cast<int>((seed.fetch_add(1) * 2654435761U) %
                                                  static_cast<unsigned>(span));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            throw std::runtime_error("no socket for a free port");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (bound) {
            return port;
        }
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

// Starts children from one thread that lives as long as the test program.
// The parent-death signal fires when the thread that forked ends, and tests
// start services from threads of their own that end long before the test.
class Spawner {
public:
    // `environment`: "NAME=value" entries added to the test's own.
    static pid_t Start(std::vector<std::string> args, const std::string& log,
                       std::vector<std::string> environment = {}) {
        // Never destroyed: its thread may still wait on it while the
        // program's statics go away.
        static auto* spawner = new Spawner();
        std::packaged_task<pid_t()> task(
            [args = std::move(args), log, environment = std::move(environment)] {
                return ForkAndExec(args, log, environment);
            });
        auto pid = task.get_future();
        {
            const std::lock_guard lock(spawner->mutex_);
            spawner->tasks_.push_back(std::move(task));
        }
        spawner->ready_.notify_one();
        return pid.get();
    }

private:
    Spawner() {
        std::thread([this] {
            while (true) {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !tasks_.empty(); });
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
            }
        }).detach();
    }

    static pid_t ForkAndExec(std::vector<std::string> args, const std::string& log,
                             std::vector<std::string> environment) {
        std::vector<char*> argv = vm30::test::ArgvOf(args);
        std::vector<char*> envp = vm30::test::ArgvOf(environment);
        envp.pop_back();
        for (char** entry = environ; *entry != nullptr; ++entry) {
            envp.push_back(*entry);
        }
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls until exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(127);  // the test died before the line above
            }
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            const int out = ::open("/dev/null", O_WRONLY);
            if (err < 0 || out < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
                ::dup2(out, STDOUT_FILENO) < 0) {
                ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid < 0) {
            throw std::runtime_error("cannot start " + args[0]);
        }
        return pid;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<pid_t()>> tasks_;
};

// Waits for the child to end, 30 s at most, then kills it; its wait status.
inline int Reap(pid_t pid) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

class ServiceProcess {
public:
    ServiceProcess(const std::string& config, const std::string& dataDir, const std::string& log)
        : ServiceProcess(config, dataDir, log, {}, {}) {}
    // With further options, and "NAME=value" entries added to the environment.
    ServiceProcess(const std::string& config, const std::string& dataDir, const std::string& log,
                   const std::vector<std::string>& options, std::vector<std::string> environment)
        : pid_(Spawner::Start(Arguments(config, dataDir, options), log, std::move(environment))) {}
    ~ServiceProcess() { Stop(SIGKILL); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ServiceProcess(ServiceProcess&&) = delete;
    ServiceProcess& operator=(ServiceProcess&&) = delete;

    // Sends the signal and reaps the process; returns its wait status. One
    // that has not ended 30 s later is killed (and the status says so).
    int Stop(int signal) {
        if (pid_ <= 0) {
            return status_;
        }
        ::kill(pid_, signal);
        status_ = Reap(pid_);
        pid_ = -1;
        return status_;
    }
    // True once the process has ended by itself (its status is kept).
    bool Exited() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
        }
        return pid_ <= 0;
    }
    [[nodiscard]] int Status() const { return status_; }
    [[nodiscard]] pid_t Pid() const { return pid_; }

private:
    static std::vector<std::string> Arguments(const std::string& config, const std::string& dataDir,
                                              const std::vector<std::string>& options) {
        std::vector<std::string> args = {VM30_FORECOURT_PATH, "--config", config,
                                         "--data-dir",        dataDir,    "--module",
                                         VM30_MODULE_PATH};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    pid_t pid_ = -1;
    int status_ = 0;
};

// Runs a program to its end (30 s at most); its wait status. Its standard
// error goes to `log`.
inline int RunToEnd(std::vector<std::string> args, const std::string& log) {
    return Reap(Spawner::Start(std::move(args), log));
}

}  // namespace vm30::forecourt::test
