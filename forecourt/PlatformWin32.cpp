// The service's platform on Windows: console control events and the service
// manager's stop, files guarded by an access list, and the service manager.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>
// After windows.h: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "forecourt/Platform.h"
#include "runtime/WindowsErrorText.h"

namespace vm30::forecourt::platform {

namespace {

std::string ErrorText(DWORD error) { return WindowsErrorText(static_cast<std::uint32_t>(error)); }

// The stop request: one event for the process, set by the console handler
// or the service manager's handler, with what set it.
struct StopState {
    HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE stopped = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<const char*> reason{"a stop request"};
};

// Windows waits 5 s for a handler of a closing console before it ends the
// process; the service's own stop takes well under that.
constexpr DWORD kCloseWaitMs = 4500;

StopState& Stop() {
    static StopState state;
    return state;
}

void RequestStop(const char* reason) {
    const char* expected = "a stop request";
    Stop().reason.compare_exchange_strong(expected, reason);
    ::SetEvent(Stop().event);
}

BOOL WINAPI ConsoleHandler(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            RequestStop("Ctrl+C");
            return TRUE;
        case CTRL_BREAK_EVENT:
            RequestStop("Ctrl+Break");
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends when this returns: let the stop finish first.
            RequestStop("the console closing");
            ::WaitForSingleObject(Stop().stopped, kCloseWaitMs);
            return TRUE;
        default:
            return FALSE;
    }
}

// A handle of the service manager's, closed when it goes out of scope.
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE handle) noexcept : handle_(handle) {}
    ~ScHandle() {
        if (handle_ != nullptr) {
            ::CloseServiceHandle(handle_);
        }
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    ScHandle(ScHandle&&) = delete;
    ScHandle& operator=(ScHandle&&) = delete;
    [[nodiscard]] SC_HANDLE Get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

int Fail(const std::string& what, DWORD error) {
    std::string why = ErrorText(error);
    if (error == ERROR_ACCESS_DENIED) {
        why += "; run it as an administrator";
    }
    std::cerr << "vm30-forecourt: " << what << ": " << why << "\n";
    return 1;
}

// The service as the manager sees it, for the handler and ServiceMain.
struct ServiceState {
    std::string name;
    const std::function<int(const std::function<void()>&)>* body = nullptr;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{};
    std::mutex mutex;
};

ServiceState& Service() {
    static ServiceState state;
    return state;
}

void Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0) {
    ServiceState& service = Service();
    const std::lock_guard lock(service.mutex);
    service.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    service.status.dwCurrentState = state;
    service.status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    service.status.dwWin32ExitCode = exitCode == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    service.status.dwServiceSpecificExitCode = exitCode;
    service.status.dwWaitHint = waitHint;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
        service.status.dwCheckPoint = 0;
    } else {
        ++service.status.dwCheckPoint;
    }
    ::SetServiceStatus(service.handle, &service.status);
}

// The pollers and the HTTP server take a few seconds at most to stop.
constexpr DWORD kStopWaitHintMs = 15000;
constexpr DWORD kStartWaitHintMs = 30000;

DWORD WINAPI ControlHandler(DWORD control, DWORD /*type*/, void* /*data*/, void* /*context*/) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            Report(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs);
            RequestStop("the service manager");
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD /*argc*/, LPSTR* /*argv*/) {
    ServiceState& service = Service();
    service.handle = ::RegisterServiceCtrlHandlerExA(service.name.c_str(), ControlHandler, nullptr);
    if (service.handle == nullptr) {
        return;
    }
    Report(SERVICE_START_PENDING, NO_ERROR, kStartWaitHintMs);
    int result = 1;
    try {
        result = (*service.body)([] { Report(SERVICE_RUNNING); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vm30-forecourt: %s\n", error.what());
    }
    Report(SERVICE_STOPPED, static_cast<DWORD>(result));
}

// The current user's SID as text, for an access list naming it.
std::string UserSid() {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == FALSE) {
        throw std::runtime_error("cannot open this process's token: " +
                                 ErrorText(::GetLastError()));
    }
    std::array<std::uint8_t, 256> buffer{};
    DWORD size = 0;
    const BOOL got = ::GetTokenInformation(token, TokenUser, buffer.data(),
                                           static_cast<DWORD>(buffer.size()), &size);
    ::CloseHandle(token);
    char* text = nullptr;
    if (got == FALSE ||
        ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text) ==
            FALSE) {
        throw std::runtime_error("cannot read this process's user: " + ErrorText(::GetLastError()));
    }
    std::string sid = text;
    ::LocalFree(text);
    return sid;
}

bool IsSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    std::array<std::uint8_t, SECURITY_MAX_SID_SIZE> known{};
    DWORD size = static_cast<DWORD>(known.size());
    return ::CreateWellKnownSid(type, nullptr, known.data(), &size) != FALSE &&
           ::EqualSid(sid, known.data()) != FALSE;
}

std::string SidText(PSID sid) {
    char* text = nullptr;
    if (::ConvertSidToStringSidA(sid, &text) == FALSE) {
        return "?";
    }
    std::string out = text;
    ::LocalFree(text);
    return out;
}

constexpr DWORD kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

// A protected access list: nothing inherited from the folder, every right
// for this user, SYSTEM and the administrators. Throws, naming `path`.
class PrivateDescriptor {
public:
    explicit PrivateDescriptor(const std::string& path) {
        const std::string sddl = "D:P(A;;FA;;;" + UserSid() + ")(A;;FA;;;SY)(A;;FA;;;BA)";
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorA(
                sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr) == FALSE) {
            throw std::runtime_error(
                path + ": cannot make its access list: " + ErrorText(::GetLastError()));
        }
        attributes_.lpSecurityDescriptor = descriptor_;
    }
    ~PrivateDescriptor() { ::LocalFree(descriptor_); }
    PrivateDescriptor(const PrivateDescriptor&) = delete;
    PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;
    PrivateDescriptor(PrivateDescriptor&&) = delete;
    PrivateDescriptor& operator=(PrivateDescriptor&&) = delete;

    [[nodiscard]] SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }
    // Gives an existing file this list; 0 or the error.
    [[nodiscard]] DWORD ApplyTo(const std::string& path) const {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        if (::GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted) == FALSE) {
            return ::GetLastError();
        }
        std::string name = path;
        return ::SetNamedSecurityInfoA(
            name.data(), SE_FILE_OBJECT,
            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
            nullptr);
    }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// The most a lock file's process id takes.
constexpr DWORD kPidBytes = 31;
// The byte locked, far beyond the process id, so that a second opener can
// still read who holds the lock (Windows locks bar reading the range).
constexpr DWORD kLockOffset = 0x40000000;

}  // namespace

void PrepareProcess() {}

StopRequest::StopRequest() {
    (void)Stop();
    ::SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

StopRequest::~StopRequest() { ::SetEvent(Stop().stopped); }

std::string StopRequest::Wait() const {
    ::WaitForSingleObject(Stop().event, INFINITE);
    return Stop().reason.load();
}

bool CreatePrivateFile(const std::string& path, const std::string& contents,
                       const std::string& what) {
    std::optional<PrivateDescriptor> descriptor;
    try {
        descriptor.emplace(path);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(what + " " + error.what());
    }
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, descriptor->Attributes(),
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = ::GetLastError();
    if (file == INVALID_HANDLE_VALUE) {
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            return false;
        }
        throw std::runtime_error(what + " " + path + ": cannot create: " + ErrorText(error));
    }
    DWORD written = 0;
    const bool ok = ::WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()),
                                &written, nullptr) != FALSE &&
                    written == contents.size() && ::FlushFileBuffers(file) != FALSE;
    ::CloseHandle(file);
    if (!ok) {
        ::DeleteFileA(path.c_str());
        throw std::runtime_error(what + " " + path + ": cannot write");
    }
    return true;
}

void CheckPrivateFile(const std::string& path, const std::string& what) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = ::GetNamedSecurityInfoA(
        path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        throw std::runtime_error(what + " " + path + ": " + ErrorText(error));
    }
    std::string reader;
    if (dacl == nullptr) {
        reader = "everyone (no access list)";
    }
    for (DWORD i = 0; dacl != nullptr && reader.empty() && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (::GetAce(dacl, i, &entry) == FALSE) {
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = &allowed->SidStart;
        if ((allowed->Mask & kReadRights) == 0 || (owner != nullptr && ::EqualSid(sid, owner)) ||
            IsSid(sid, WinLocalSystemSid) || IsSid(sid, WinBuiltinAdministratorsSid) ||
            IsSid(sid, WinCreatorOwnerRightsSid)) {
            continue;
        }
        reader = SidText(sid);
    }
    ::LocalFree(descriptor);
    if (!reader.empty()) {
        throw std::runtime_error(what + " " + path + " can be read by others (" + reader +
                                 "); let only its owner read it (icacls \"" + path +
                                 "\" /inheritance:r /grant:r %USERNAME%:F)");
    }
}

int PrepareListenSocket(std::uintptr_t socket) {
    const BOOL on = TRUE;
    return ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                        reinterpret_cast<const char*>(&on), sizeof on) == 0
               ? 0
               : ::WSAGetLastError();
}

std::string RandomSourceToken() { return "rand_s"; }

void CreateEmptyPrivateFile(const std::string& path) {
    PrivateDescriptor descriptor(path);
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, descriptor.Attributes(), CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error(path + ": cannot create: " + ErrorText(::GetLastError()));
    }
    ::CloseHandle(file);
}

void SyncFile(const std::string& path) {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE || ::FlushFileBuffers(file) == FALSE) {
        const std::string reason = ErrorText(::GetLastError());
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
        }
        throw std::runtime_error(path + ": cannot write to disk: " + reason);
    }
    ::CloseHandle(file);
}

// NTFS journals a rename itself; no folder handle to flush.
void SyncFolderOf(const std::string& /*path*/) {}

void OwnLikeFolder(const std::string& /*path*/) {}

void NarrowDatabaseFiles(const std::string& path) {
    const PrivateDescriptor descriptor(path);
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        CreateEmptyPrivateFile(path);
    } else if (const DWORD error = descriptor.ApplyTo(path); error != ERROR_SUCCESS) {
        throw std::runtime_error(
            "database " + path +
            ": cannot be made readable by its owner alone: " + ErrorText(error));
    }
    // A WAL or SHM file left by an earlier run is reused as it is.
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string beside = path + suffix;
        if (::GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES) {
            static_cast<void>(descriptor.ApplyTo(beside));
        }
    }
}

std::intptr_t LockFile(const std::string& path, const std::string& database) {
    PrivateDescriptor descriptor(path);
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, descriptor.Attributes(),
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("database " + database + ": cannot open its lock file " + path +
                                 ": " + ErrorText(::GetLastError()));
    }
    OVERLAPPED at{};
    at.Offset = kLockOffset;
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) ==
        FALSE) {
        const DWORD error = ::GetLastError();
        std::array<char, kPidBytes + 1> pid{};
        DWORD n = 0;
        if (::ReadFile(file, pid.data(), kPidBytes, &n, nullptr) == FALSE) {
            n = 0;
        }
        ::CloseHandle(file);
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            throw std::runtime_error("database " + database + ": cannot lock " + path + ": " +
                                     ErrorText(error));
        }
        std::string holder(pid.data(), n);
        holder.erase(holder.find_last_not_of("\r\n ") + 1);
        throw std::runtime_error("database " + database + " is in use by a running service" +
                                 (holder.empty() ? std::string() : " (pid " + holder + ")"));
    }
    const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && ::SetEndOfFile(file) != FALSE) {
        static_cast<void>(
            ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr));
    }
    return reinterpret_cast<std::intptr_t>(file);
}

void UnlockFile(std::intptr_t lock) {
    if (lock != 0 && lock != -1) {
        // The lock goes with the handle.
        ::CloseHandle(reinterpret_cast<HANDLE>(lock));  // NOLINT(performance-no-int-to-ptr)
    }
}

unsigned long ProcessId() { return ::GetCurrentProcessId(); }

int InstallService(const ServiceInstall& service) {
    const ScHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        return Fail("service install: cannot open the service manager", ::GetLastError());
    }
    const std::string command = "\"" + service.program + "\" " + service.arguments;
    // Display names are unique too: a second service carries its own name.
    const std::string display = service.name == "vm30-forecourt"
                                    ? "VM30 forecourt service"
                                    : "VM30 forecourt service (" + service.name + ")";
    const ScHandle created(
        ::CreateServiceA(manager.Get(), service.name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                         command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!created) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SERVICE_EXISTS || error == ERROR_DUPLICATE_SERVICE_NAME) {
            std::cerr << "vm30-forecourt: service install: a service named " << service.name
                      << " exists already; run 'service uninstall' first\n";
            return 1;
        }
        return Fail("service install: cannot create the service " + service.name, error);
    }
    std::string text =
        "Polls the dispensers, records the sales and serves the forecourt's API and page.";
    SERVICE_DESCRIPTIONA description{text.data()};
    ::ChangeServiceConfig2A(created.Get(), SERVICE_CONFIG_DESCRIPTION, &description);
    // Started again after a failure, as systemd's Restart=on-failure does:
    // after 5 s, twice, then after a minute; the count starts over a day on.
    constexpr DWORD kDaySeconds = 86400;
    std::array<SC_ACTION, 3> actions{
        {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}}};
    SERVICE_FAILURE_ACTIONSA failure{};
    failure.dwResetPeriod = kDaySeconds;
    failure.cActions = static_cast<DWORD>(actions.size());
    failure.lpsaActions = actions.data();
    ::ChangeServiceConfig2A(created.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    std::cout << "service " << service.name << " installed: " << command << "\n";
    return 0;
}

int UninstallService(const std::string& name) {
    const ScHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return Fail("service uninstall: cannot open the service manager", ::GetLastError());
    }
    const ScHandle service(
        ::OpenServiceA(manager.Get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        return Fail("service uninstall: no service " + name, ::GetLastError());
    }
    SERVICE_STATUS status{};
    if (::QueryServiceStatus(service.Get(), &status) != FALSE &&
        status.dwCurrentState != SERVICE_STOPPED) {
        ::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
        constexpr int kStopChecks = 300;  // 100 ms apart: 30 s
        for (int i = 0; i < kStopChecks && status.dwCurrentState != SERVICE_STOPPED; ++i) {
            ::Sleep(100);
            if (::QueryServiceStatus(service.Get(), &status) == FALSE) {
                break;
            }
        }
        if (status.dwCurrentState != SERVICE_STOPPED) {
            std::cerr << "vm30-forecourt: service uninstall: " << name
                      << " did not stop within 30 s; it is left installed\n";
            return 1;
        }
    }
    if (::DeleteService(service.Get()) == FALSE) {
        return Fail("service uninstall: cannot remove " + name, ::GetLastError());
    }
    std::cout << "service " << name << " removed\n";
    return 0;
}

int RunService(const std::string& name,
               const std::function<int(const std::function<void()>& ready)>& body) {
    ServiceState& service = Service();
    service.name = name;
    service.body = &body;
    std::array<SERVICE_TABLE_ENTRYA, 2> table{};
    table[0].lpServiceName = service.name.data();
    table[0].lpServiceProc = ServiceMain;
    if (::StartServiceCtrlDispatcherA(table.data()) == FALSE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            std::cerr << "vm30-forecourt: service run: not started by the service manager "
                         "(start the service with 'sc start "
                      << name << "', or run the program without 'service run')\n";
            return 1;
        }
        return Fail("service run", error);
    }
    return static_cast<int>(service.status.dwServiceSpecificExitCode);
}

std::string DefaultServiceDataDir() {
    const char* data = std::getenv("ProgramData");
    return std::string(data != nullptr && *data != '\0' ? data : "C:\\ProgramData") +
           "\\vm30-forecourt";
}

std::string ProgramPath(const char* argv0) {
    std::array<char, MAX_PATH> path{};
    const DWORD n = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return n > 0 && n < path.size() ? std::string(path.data(), n) : std::string(argv0);
}

}  // namespace vm30::forecourt::platform
