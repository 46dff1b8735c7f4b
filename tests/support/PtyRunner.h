// Runs a program of the build on a pseudo-terminal of a chosen size, as in
// a user's terminal window: the pty is its controlling terminal, so Ctrl-C
// typed on it is SIGINT, closing it is SIGHUP, and a resize is SIGWINCH.
// Standard error goes to a file of its own, so that it can be read after
// the terminal has gone. The test reads everything the program drew.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/ProcessRunner.h"

namespace vm30::test {

class PtyRun {
public:
    using Clock = std::chrono::steady_clock;

    // Starts `program` with `args` on a pty of `columns` x `rows`, with the
    // C.UTF-8 locale and `env` ("NAME=value") on top of the environment.
    PtyRun(const std::filesystem::path& program, const std::vector<std::string>& args, int columns,
           int rows = 24, const std::vector<std::string>& env = {}) {
        static int counter = 0;
        errPath_ =
            std::filesystem::temp_directory_path() /
            ("vm30-pty-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".err");
        std::vector<std::string> storage = {program.string()};
        storage.insert(storage.end(), args.begin(), args.end());
        winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
        started_ = Clock::now();
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            const int e = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (e < 0 || ::dup2(e, 2) < 0) {
                ::_exit(126);
            }
            ::setenv("LC_ALL", "C.UTF-8", 1);
            ::unsetenv("NO_COLOR");
            for (const auto& pair : env) {
                ::putenv(const_cast<char*>(pair.c_str()));
            }
            std::vector<char*> argv = ArgvOf(storage);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    PtyRun(const PtyRun&) = delete;
    PtyRun& operator=(const PtyRun&) = delete;
    PtyRun(PtyRun&&) = delete;
    PtyRun& operator=(PtyRun&&) = delete;

    ~PtyRun() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
        Hangup();
        std::filesystem::remove(errPath_);
    }

    [[nodiscard]] bool Started() const { return pid_ > 0 && master_ >= 0; }
    [[nodiscard]] pid_t Pid() const { return pid_; }

    // Reads what the program drew until `text` appears or `limit` passes.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (out_.find(text) == std::string::npos) {
            if (Clock::now() > end || !ReadSome(10)) {
                return out_.find(text) != std::string::npos;
            }
        }
        return true;
    }
    // Waits until `text` shows in standard error.
    bool WaitForError(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Error().find(text) == std::string::npos) {
            if (Clock::now() > end) {
                return false;
            }
            ReadSome(5);
        }
        return true;
    }

    void Type(const std::string& keys) {
        [[maybe_unused]] const auto n = ::write(master_, keys.data(), keys.size());
    }
    void Resize(int columns, int rows = 24) {
        winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
        ::ioctl(master_, TIOCSWINSZ, &size);  // the kernel sends SIGWINCH
    }
    void Signal(int signal) { ::kill(pid_, signal); }
    // Closes the terminal, as when its window is closed: SIGHUP.
    void Hangup() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

    // Waits for the end (reading output meanwhile); false when it did not
    // end within `limit` (then it is killed).
    bool Wait(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!ended_) {
            const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
            if (done == pid_) {
                ended_ = true;
                endedAt_ = Clock::now();
                break;
            }
            if (Clock::now() > end) {
                return false;
            }
            if (master_ >= 0) {
                ReadSome(5);
            } else {
                ::usleep(2000);
            }
        }
        while (master_ >= 0 && ReadSome(0)) {
        }
        return true;
    }

    [[nodiscard]] bool Exited() const { return ended_ && WIFEXITED(status_); }
    [[nodiscard]] int Status() const { return Exited() ? WEXITSTATUS(status_) : -1; }
    [[nodiscard]] Clock::time_point EndedAt() const { return endedAt_; }
    [[nodiscard]] const std::string& Output() const { return out_; }
    [[nodiscard]] std::string Error() const { return ReadWholeFile(errPath_); }

private:
    // One read of what is there within `ms`; false at the end of output.
    bool ReadSome(int ms) {
        pollfd entry{master_, POLLIN, 0};
        if (::poll(&entry, 1, ms) <= 0) {
            return ms > 0;
        }
        char buffer[4096];
        const ::ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        out_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
    Clock::time_point started_;
    Clock::time_point endedAt_;
    std::string out_;
    std::filesystem::path errPath_;
};

}  // namespace vm30::test
