// A dispenser line served on a named pipe from a thread of its own, with
// overlapped operations so that a request (drop, restore, stop) ends any
// wait at once.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "simulator/PipeServer.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <stdexcept>

#include "runtime/WindowsErrorText.h"

namespace vm30::sim {

namespace {

HANDLE AsHandle(void* handle) { return static_cast<HANDLE>(handle); }

std::string PipeName() {
    static std::atomic<unsigned> next{0};
    return "\\\\.\\pipe\\vm30-line-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(++next);
}

constexpr DWORD kPipeBuffer = 4096;

}  // namespace

PipeServer::PipeServer(DispenserLine& line, PipeOptions options)
    : LineServer(line, options), name_(PipeName()) {
    wake_ = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    io_ = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool open = false;
    if (wake_ != nullptr && io_ != nullptr) {
        const std::lock_guard lock(Mutex());
        open = Open();
    }
    if (!open) {
        const std::string why = WindowsErrorText(::GetLastError());
        if (wake_ != nullptr) {
            ::CloseHandle(AsHandle(wake_));
        }
        if (io_ != nullptr) {
            ::CloseHandle(AsHandle(io_));
        }
        throw std::runtime_error("simulator: cannot create the pipe " + name_ + ": " + why);
    }
    StartServing();
}

PipeServer::~PipeServer() {
    StopServing();
    const std::lock_guard lock(Mutex());
    Close();
    ::CloseHandle(AsHandle(wake_));
    ::CloseHandle(AsHandle(io_));
}

bool PipeServer::Open() {
    // One instance: a second program opening the line is refused as busy,
    // as a second opener of a COM port is. Remote clients are refused.
    HANDLE pipe = ::CreateNamedPipeA(
        name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeBuffer, kPipeBuffer, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return false;
    }
    pipe_ = pipe;
    connected_ = false;
    return true;
}

void PipeServer::Close() {
    if (pipe_ != nullptr) {
        ::CloseHandle(AsHandle(pipe_));
        pipe_ = nullptr;
        connected_ = false;
    }
}

bool PipeServer::LineUp() const {
    const std::lock_guard lock(Mutex());
    return pipe_ != nullptr;
}

void PipeServer::Wake() { ::SetEvent(AsHandle(wake_)); }

void PipeServer::DropDevice() { Close(); }

void PipeServer::RestoreDevice() {
    if (pipe_ == nullptr) {
        // LineUp() tells the caller when the line stayed down.
        Open();
    }
}

long PipeServer::Complete(void* overlapped) {
    auto* op = static_cast<OVERLAPPED*>(overlapped);
    const std::array<HANDLE, 2> events{AsHandle(io_), AsHandle(wake_)};
    const DWORD which = ::WaitForMultipleObjects(2, events.data(), FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) {
        // A request: the loop takes it once the operation has ended.
        ::CancelIo(AsHandle(pipe_));
    }
    DWORD moved = 0;
    if (::GetOverlappedResult(AsHandle(pipe_), op, &moved, TRUE) == FALSE) {
        return -1;
    }
    return static_cast<long>(moved);
}

bool PipeServer::Connect() {
    OVERLAPPED op{};
    op.hEvent = AsHandle(io_);
    ::ResetEvent(AsHandle(io_));
    if (::ConnectNamedPipe(AsHandle(pipe_), &op) != FALSE) {
        return true;
    }
    switch (::GetLastError()) {
        case ERROR_PIPE_CONNECTED:
            return true;
        case ERROR_IO_PENDING:
            return Complete(&op) >= 0;
        case ERROR_NO_DATA:  // a client came and went: free the instance
            ::DisconnectNamedPipe(AsHandle(pipe_));
            return false;
        default:
            WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
            return false;
    }
}

void PipeServer::Run() {
    std::array<std::uint8_t, 256> buffer{};
    while (TakeRequest()) {
        if (pipe_ == nullptr) {
            ::WaitForSingleObject(AsHandle(wake_), INFINITE);
            continue;
        }
        if (!connected_) {
            connected_ = Connect();
            continue;
        }
        OVERLAPPED op{};
        op.hEvent = AsHandle(io_);
        ::ResetEvent(AsHandle(io_));
        long got = -1;
        if (::ReadFile(AsHandle(pipe_), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                       &op) != FALSE ||
            ::GetLastError() == ERROR_IO_PENDING) {
            got = Complete(&op);
        }
        const DWORD error = got < 0 ? ::GetLastError() : ERROR_SUCCESS;
        const auto now = std::chrono::steady_clock::now();
        if (got < 0) {
            if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
                // The far side closed the line: wait for the next opener.
                ::DisconnectNamedPipe(AsHandle(pipe_));
                connected_ = false;
                Line().ResetReceiver();
            }
            continue;
        }
        if (got > 0) {
            Answer(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)),
                   now);
        }
    }
}

void PipeServer::Write(std::span<const std::uint8_t> bytes) {
    OVERLAPPED op{};
    op.hEvent = AsHandle(io_);
    ::ResetEvent(AsHandle(io_));
    // Nobody reading the line: the bytes are lost, as on a wire.
    if (::WriteFile(AsHandle(pipe_), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                    &op) != FALSE ||
        ::GetLastError() == ERROR_IO_PENDING) {
        Complete(&op);
    }
}

}  // namespace vm30::sim
