// Serves a dispenser line on a named pipe of this process: Windows has no
// pseudo-terminals, and the far side (a serial dispatcher, the tool) opens
// the pipe's path as it would a COM port. A thread of its own reads the
// requests and writes the replies, as soon as a request's last byte is in,
// paced at line speed when asked, with the adapter's echo and latency timer
// as on the pseudo-terminal.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "simulator/AdapterModel.h"
#include "simulator/Line.h"
#include "simulator/LineServer.h"

namespace vm30::sim {

using PipeOptions = LineOptions;

class PipeServer final : public LineServer {
public:
    // Creates the pipe (one client at a time, this machine only) and starts
    // serving; throws std::runtime_error with one line when it cannot.
    explicit PipeServer(DispenserLine& line, PipeOptions options = {});
    ~PipeServer() override;

    // \\.\pipe\vm30-line-<process>-<n>: the same name across DropLine and
    // RestoreLine.
    [[nodiscard]] std::string DevicePath() const { return name_; }

    // DropLine closes the pipe (the far side's reads and writes fail, and it
    // cannot open the name). RestoreLine creates it again.
    [[nodiscard]] bool LineUp() const;

private:
    bool Open();   // under Mutex(); false when the pipe cannot be made
    void Close();  // under Mutex()
    void Run() override;
    void Wake() override;
    void DropDevice() override;
    void RestoreDevice() override;
    void Write(std::span<const std::uint8_t> bytes) override;
    // Waits for the pending operation on the pipe or a request; the bytes
    // moved, or -1 when it failed or was cancelled.
    long Complete(void* overlapped);
    bool Connect();

    std::string name_;
    void* pipe_ = nullptr;  // a HANDLE; null while the line is down
    bool connected_ = false;
    void* wake_ = nullptr;  // event: a request is waiting
    void* io_ = nullptr;    // event of the pipe's operations
};

}  // namespace vm30::sim
