// Runs a program of the build as a user would, as a separate process with no
// input and the C.UTF-8 locale, and collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vm30::test {

struct ProcessResult {
    bool exited = false;  // false: killed by a signal, or hung
    int status = -1;      // exit status, -1 when it did not exit
    std::string out;
    std::string err;
};

inline std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The argv array for exec: pointers into strings, which must outlive it,
// ended by a null pointer.
inline std::vector<char*> ArgvOf(std::vector<std::string>& strings) {
    std::vector<char*> argv;
    argv.reserve(strings.size() + 1);
    for (auto& s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// The build's folder of a target, from the module's path in the build tree.
inline std::filesystem::path BuildPath(const char* relative) {
    return std::filesystem::path(VM30_MODULE_PATH).parent_path().parent_path() / relative;
}

// Runs program with args, as user asUser when it is not 0 (the caller must
// be root then); kills it when it has not ended after limit. Exit status
// 126 means the child could not be set up, 127 that the program could not
// be started.
inline ProcessResult RunProcess(const std::filesystem::path& program,
                                const std::vector<std::string>& args, uid_t asUser = 0,
                                std::chrono::seconds limit = std::chrono::seconds{30}) {
    static int counter = 0;
    const std::string stem =
        "vm30-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const std::filesystem::path out = std::filesystem::temp_directory_path() / (stem + ".out");
    const std::filesystem::path err = std::filesystem::temp_directory_path() / (stem + ".err");
    std::vector<std::string> storage = {program.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv = ArgvOf(storage);

    const pid_t child = ::fork();
    if (child == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) {
            ::_exit(126);
        }
        if (asUser != 0 && (::setgid(asUser) != 0 || ::setuid(asUser) != 0)) {
            ::_exit(126);
        }
        ::setenv("LC_ALL", "C.UTF-8", 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ProcessResult result;
    if (child < 0) {
        result.err = "cannot start " + program.string();
        return result;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
    result.out = ReadWholeFile(out);
    result.err = ReadWholeFile(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return result;
}

}  // namespace vm30::test
