// What the service asks of the platform it runs on: the process's set-up,
// the wait for a request to stop, files only their owner may read, and on
// Windows the service manager. One source per platform (PlatformPosix.cpp,
// PlatformWin32.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vm30::forecourt::platform {

// Set-up before anything else runs: POSIX keeps the malloc arenas few,
// makes what the service creates its user's alone (umask 077), and raises
// the descriptor limit to the hard one, so that every connection the
// configuration allows can be held.
void PrepareProcess();

// The one way the service is told to stop: SIGINT or SIGTERM (POSIX), a
// console's Ctrl+C, Ctrl+Break or close, or the service manager's stop
// (Windows). Construct it before any thread starts: POSIX blocks the
// signals in every thread started after it, so only Wait sees them.
class StopRequest {
public:
    StopRequest();
    // Says the service has stopped: Windows ends a process whose console
    // closes as soon as the handler returns, so the handler waits for this.
    ~StopRequest();  // NOLINT(performance-trivially-destructible): not on Windows
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;
    StopRequest(StopRequest&&) = delete;
    StopRequest& operator=(StopRequest&&) = delete;
    // Blocks until asked; returns what asked, for the log ("SIGTERM").
    [[nodiscard]] std::string Wait() const;
};

// Creates `path` for its owner alone (POSIX: mode 0600; Windows: an access
// list granting the owner, SYSTEM and the administrators only), holding
// `contents`, flushed to the disk. False when the file exists already;
// throws std::runtime_error with one line, beginning with `what` and the
// path, on any other failure.
bool CreatePrivateFile(const std::string& path, const std::string& contents,
                       const std::string& what);

// Throws std::runtime_error with one line, naming the fix, when others than
// the owner can read the file (what `what` names in the message).
void CheckPrivateFile(const std::string& path, const std::string& what);

// The token std::random_device takes for the system's random source.
[[nodiscard]] std::string RandomSourceToken();

// Sets up a listening socket before it is bound. POSIX: SO_REUSEADDR, so
// that a restart binds past connections still closing (without
// SO_REUSEPORT no second socket can listen on the port). Windows:
// SO_EXCLUSIVEADDRUSE, as SO_REUSEADDR there would let another program bind
// the same port and take connections. 0 or the system's error number.
int PrepareListenSocket(std::uintptr_t socket);

// --- The transaction store's files ----------------------------------------
// Creates `path`, empty, for its owner alone (as CreatePrivateFile); throws
// std::runtime_error "PATH: cannot create: REASON", also when it exists.
void CreateEmptyPrivateFile(const std::string& path);
// Writes the file's data to the disk; throws "PATH: cannot write to disk: ...".
void SyncFile(const std::string& path);
// Writes the folder entry of `path` (after a rename) to the disk (POSIX;
// Windows journals it itself).
void SyncFolderOf(const std::string& path);
// Run as root (POSIX), gives a file made here to the owner of its folder,
// for a service that runs as its own user; nothing on Windows.
void OwnLikeFolder(const std::string& path);
// The database file, created when missing, and the WAL and SHM files beside
// it, for their owner alone before SQLite opens it (POSIX: mode 0600, which
// SQLite gives its WAL and SHM files too; Windows: the private access
// list). Throws "database PATH: ..." with one line.
void NarrowDatabaseFiles(const std::string& path);
// An exclusive lock on the lock file `path` (created for its owner alone)
// of `database`, with this process's id written in it, held until
// UnlockFile; the system drops it when the process ends, however it ends.
// Throws "database DATABASE is in use by a running service (pid N)" when
// another process holds it, or one line saying why the lock file cannot be
// had.
[[nodiscard]] std::intptr_t LockFile(const std::string& path, const std::string& database);
void UnlockFile(std::intptr_t lock);
// This process's id, for names of temporary files.
[[nodiscard]] unsigned long ProcessId();

// --- The service manager (Windows; POSIX has systemd units instead) -----
inline constexpr bool kHasServiceManager =
#ifdef _WIN32
    true;
#else
    false;
#endif

struct ServiceInstall {
    std::string name = "vm30-forecourt";
    std::string program;    // this program's full path
    std::string arguments;  // what the manager passes after "service run"
};

// Registers the service to start with the system (and again after a
// failure); removes it, stopping it first when it runs. 0, or 1 after one
// line on standard error saying what failed and why.
int InstallService(const ServiceInstall& service);
int UninstallService(const std::string& name);

// Runs `body` as the service `name` under the service manager: `body` gets
// a function to call once the service is up, and its result is the
// service's exit code. Returns that code, or 1 after one line on standard
// error when this process was not started by the service manager.
int RunService(const std::string& name,
               const std::function<int(const std::function<void()>& ready)>& body);

// Where the service keeps its data when none is given: ProgramData on
// Windows, the working folder elsewhere.
[[nodiscard]] std::string DefaultServiceDataDir();

// This program's full path, for the service manager.
[[nodiscard]] std::string ProgramPath(const char* argv0);

}  // namespace vm30::forecourt::platform
