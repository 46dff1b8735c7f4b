// Serves a dispenser line on a pseudo-terminal: the far side (a serial
// dispatcher, the tool, a Windows program under Wine) opens the slave device
// as if it were a serial port. A thread of its own reads requests and writes
// the replies, as soon as a request's last byte is in.
//
// Pacing at line speed makes a reply take the time it takes on a real line
// (10 bit times a byte), and counts a request's own transmission time too.
// The adapter model adds what converters do on the way: an echo of every
// request byte, and a latency timer that holds received bytes until its
// next tick.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "simulator/AdapterModel.h"
#include "simulator/DeviceLink.h"
#include "simulator/Line.h"

namespace vm30::sim {

struct PtyOptions {
    bool pace = false;
    int bitsPerSecond = 4800;
    int bitsPerByte = 10;  // start bit, 8 data bits, stop bit
    // A stable path for the device: a symbolic link to the current slave,
    // repointed when the line comes back (DeviceLink). Empty: none.
    std::string linkPath;
    AdapterModel adapter;
    // Sees every chunk received and every reply sent (from the server's thread).
    std::function<void(std::span<const std::uint8_t> bytes, bool sent)> monitor;
};

class PtyServer {
public:
    struct Counters {
        std::uint64_t bytesIn = 0;
        std::uint64_t bytesOut = 0;
        std::uint64_t drops = 0;
    };

    // Opens the pseudo-terminal and starts serving; throws std::system_error
    // when no pseudo-terminal can be had, std::runtime_error when the link
    // path is another simulator's or holds something else (DeviceLink).
    explicit PtyServer(DispenserLine& line, PtyOptions options = {});
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;
    PtyServer(PtyServer&&) = delete;
    PtyServer& operator=(PtyServer&&) = delete;

    // The path to open: the link if one was asked for, else the slave.
    [[nodiscard]] std::string DevicePath() const;
    [[nodiscard]] std::string SlavePath() const;

    // The line disappears: the pseudo-terminal is closed (the far side's
    // reads and writes fail) and the link removed. RestoreLine opens a new
    // one and repoints the link. Both return once done.
    void DropLine();
    void RestoreLine();
    [[nodiscard]] bool LineUp() const;

    // The adapter's echo and latency timer, from the next bytes on.
    void SetAdapter(const AdapterModel& adapter);
    [[nodiscard]] AdapterModel Adapter() const;

    [[nodiscard]] Counters Stats() const;
    [[nodiscard]] DispenserLine& Line() noexcept { return line_; }

private:
    enum class Request : std::uint8_t { None, Drop, Restore, Stop };

    void Open();   // under mutex_
    void Close();  // under mutex_
    void Run();
    void Command(Request request);
    bool TakeRequest();  // handles a pending request; false once stopping
    // Sleeps until `deadline`; false when a request interrupts.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);
    void Send(const Reply& reply, std::chrono::steady_clock::time_point earliest);
    // Hands bytes over as the adapter does: byte i reaches it at
    // first + i x step. False when a request interrupts.
    bool Emit(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point first,
              std::chrono::steady_clock::duration step);
    void Write(std::span<const std::uint8_t> bytes);
    void Wake() const;

    DispenserLine& line_;
    PtyOptions options_;
    std::chrono::steady_clock::duration byteTime_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Request request_ = Request::None;
    bool stopping_ = false;
    int master_ = -1;
    int slave_ = -1;  // held open so the line stays raw and reads never see a hang-up
    std::string slavePath_;
    std::optional<DeviceLink> link_;  // when a link path was given
    Counters counters_;
    AdapterModel adapter_;
    // The latency timer ticks from here.
    std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    // When the simulated wire is free again (pacing).
    std::chrono::steady_clock::time_point wireFree_{};
    std::thread thread_;
};

}  // namespace vm30::sim
