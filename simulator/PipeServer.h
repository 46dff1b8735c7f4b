// Serves a dispenser line on a named pipe of this process: Windows has no
// pseudo-terminals, and the far side (a serial dispatcher, the tool) opens
// the pipe's path as it would a COM port. A thread of its own reads the
// requests and writes the replies, as soon as a request's last byte is in,
// paced at line speed when asked, with the adapter's echo and latency timer
// as on the pseudo-terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "simulator/AdapterModel.h"
#include "simulator/Line.h"

namespace vm30::sim {

struct PipeOptions {
    bool pace = false;
    int bitsPerSecond = 4800;
    int bitsPerByte = 10;  // start bit, 8 data bits, stop bit
    AdapterModel adapter;
};

class PipeServer {
public:
    // Creates the pipe (one client at a time, this machine only) and starts
    // serving; throws std::runtime_error with one line when it cannot.
    explicit PipeServer(DispenserLine& line, PipeOptions options = {});
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    PipeServer(PipeServer&&) = delete;
    PipeServer& operator=(PipeServer&&) = delete;

    // \\.\pipe\vm30-line-<process>-<n>: the same name across DropLine and
    // RestoreLine.
    [[nodiscard]] std::string DevicePath() const { return name_; }

    // The line disappears: the pipe is closed (the far side's reads and
    // writes fail, and it cannot open the name). RestoreLine creates it
    // again. Both return once done.
    void DropLine();
    void RestoreLine();
    [[nodiscard]] bool LineUp() const;

    void SetAdapter(const AdapterModel& adapter);

private:
    enum class Request : std::uint8_t { None, Drop, Restore, Stop };
    using Time = std::chrono::steady_clock::time_point;

    bool Open();   // under mutex_; false when the pipe cannot be made
    void Close();  // under mutex_
    void Run();
    void Command(Request request);
    bool TakeRequest();  // handles a pending request; false once stopping
    // Sleeps until `deadline`; false when a request interrupts.
    bool WaitUntil(Time deadline);
    // Waits for the pending operation on the pipe or a request; the bytes
    // moved, or -1 when it failed or was cancelled.
    long Complete(void* overlapped);
    bool Connect();
    void Serve(std::span<const std::uint8_t> received, Time now);
    void Send(const Reply& reply, Time earliest);
    bool Emit(std::span<const std::uint8_t> bytes, Time first,
              std::chrono::steady_clock::duration step);
    void Write(std::span<const std::uint8_t> bytes);

    DispenserLine& line_;
    PipeOptions options_;
    std::chrono::steady_clock::duration byteTime_;
    std::string name_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Request request_ = Request::None;
    bool stopping_ = false;
    void* pipe_ = nullptr;  // a HANDLE; null while the line is down
    bool connected_ = false;
    void* wake_ = nullptr;  // event: a request is waiting
    void* io_ = nullptr;    // event of the pipe's operations
    AdapterModel adapter_;
    Time epoch_ = std::chrono::steady_clock::now();
    Time wireFree_{};
    std::thread thread_;
};

}  // namespace vm30::sim
