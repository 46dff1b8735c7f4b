// vm30-sim run as its own program, serving a line under a link path, its
// console on a pipe so that a test can set faults at chosen moments.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/ProcessRunner.h"

// Starts the simulator with its standard input on a pipe, then waits for the link to appear. The
// constructor reports no failure, so a test checks Serving() before it uses the line or the
// console. Destruction ends the process and reaps it.
extern char** environ;

namespace vm30::test {

class SimulatorProcess {
public:
    explicit SimulatorProcess(const std::filesystem::path& link,
                              const std::vector<std::string>& extra = {})
        : link_(link) {
        int input[2];
        if (::pipe(input) != 0) {
            return;
        }
        std::vector<std::string> storage = {vm30::test::BuildPath("simulator/vm30-sim").string(),
                                            "--dispensers",
                                            "1",
                                            "--time-factor",
                                            "2",
                                            "--link",
                                            link.string()};
        storage.insert(storage.end(), extra.begin(), extra.end());
        std::vector<char*> argv = ArgvOf(storage);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        // Otherwise the child would hold a write end of its own input and never see it end when
        // console_ is closed.
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns an error number and may leave pid_ unspecified, hence the reset to
        // 0.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = 0;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        console_ = input[1];
        // Polls for at most 300 x 10 ms, about 3 seconds, and gives up silently.
        for (int i = 0; i < 300 && !std::filesystem::is_symlink(link); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;
    SimulatorProcess(SimulatorProcess&&) = delete;
    SimulatorProcess& operator=(SimulatorProcess&&) = delete;
    ~SimulatorProcess() {
        ::close(console_);
        // With pid_ at 0, kill would signal the test's own process group.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    [[nodiscard]] bool Serving() const { return pid_ > 0 && std::filesystem::is_symlink(link_); }
    // The text is sent as given; no newline is added.
    void Console(const std::string& line) {
        [[maybe_unused]] const auto n = ::write(console_, line.data(), line.size());
    }

private:
    std::filesystem::path link_;
    // Stays 0 when the pipe or the spawn failed.
    pid_t pid_ = 0;
    int console_ = -1;
};

}  // namespace vm30::test
