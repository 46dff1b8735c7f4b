// What the pseudo-terminal and the named-pipe servers share: the handshake
// that carries DropLine, RestoreLine and the stop to the serving thread, and
// how a received request is answered on the simulated wire (pacing at line
// speed, the adapter's echo and latency timer). Each platform's server adds
// its device: how it is opened, closed, read, written and woken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "simulator/AdapterModel.h"
#include "simulator/Line.h"

namespace vm30::sim {

// How the wire is timed, and the adapter on it.
struct LineOptions {
    bool pace = false;
    int bitsPerSecond = 4800;
    int bitsPerByte = 10;  // start bit, 8 data bits, stop bit
    AdapterModel adapter;
};

// Sees every chunk received and every reply sent (from the server's thread).
using LineMonitor = std::function<void(std::span<const std::uint8_t> bytes, bool sent)>;

class LineServer {
public:
    virtual ~LineServer() = default;
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;
    LineServer(LineServer&&) = delete;
    LineServer& operator=(LineServer&&) = delete;

    // The line disappears (the device is closed) or comes back; both return
    // once the serving thread has done it.
    void DropLine();
    void RestoreLine();

    // The adapter's echo and latency timer, from the next bytes on.
    void SetAdapter(const AdapterModel& adapter);
    [[nodiscard]] AdapterModel Adapter() const;

    [[nodiscard]] DispenserLine& Line() noexcept { return line_; }

protected:
    using Time = std::chrono::steady_clock::time_point;

    // Throws std::invalid_argument unless the line speed and the bits per
    // byte are positive.
    LineServer(DispenserLine& line, const LineOptions& options, LineMonitor monitor = {});

    // Starts the thread that runs Run(); StopServing ends it and returns once
    // it has. The platform's server calls both: StopServing before its own
    // members go.
    void StartServing();
    void StopServing();

    // Handles a pending request; false once stopping.
    bool TakeRequest();
    // Sleeps until `deadline`; false when a request interrupts.
    bool WaitUntil(Time deadline);
    // Answers the bytes received at `now`: their own time on the wire, the
    // adapter's echo, then each reply in its turn.
    void Answer(std::span<const std::uint8_t> received, Time now);

    // Guards what the requests change: the platform's device too.
    [[nodiscard]] std::mutex& Mutex() const noexcept { return mutex_; }

private:
    enum class Request : std::uint8_t { None, Drop, Restore, Stop };

    // The serving thread's loop: `while (TakeRequest())`, waiting on the
    // device and Wake(), handing what it reads to Answer.
    virtual void Run() = 0;
    // Ends the serving thread's wait on the device (any thread).
    virtual void Wake() = 0;
    // Under Mutex(), on the serving thread: close the device; open it again
    // when it is down (LineUp() tells the caller when that failed).
    virtual void DropDevice() = 0;
    virtual void RestoreDevice() = 0;
    // Hands bytes to the far side; lost when nobody is reading, as on a wire.
    virtual void Write(std::span<const std::uint8_t> bytes) = 0;

    void Command(Request request);
    void Send(const Reply& reply, Time earliest);
    // Hands bytes over as the adapter does: byte i reaches it at
    // first + i x step. False when a request interrupts.
    bool Emit(std::span<const std::uint8_t> bytes, Time first,
              std::chrono::steady_clock::duration step);
    // A byte's slot on the wire: its time when pacing, else none.
    [[nodiscard]] std::chrono::steady_clock::duration Slot() const;

    DispenserLine& line_;
    bool pace_;
    std::chrono::steady_clock::duration byteTime_;
    LineMonitor monitor_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Request request_ = Request::None;
    bool stopping_ = false;
    AdapterModel adapter_;
    // The latency timer ticks from here.
    Time epoch_ = std::chrono::steady_clock::now();
    // When the simulated wire is free again (pacing).
    Time wireFree_{};
    std::thread thread_;
};

}  // namespace vm30::sim
