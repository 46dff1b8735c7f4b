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

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "simulator/AdapterModel.h"
#include "simulator/DeviceLink.h"
#include "simulator/Line.h"
#include "simulator/LineServer.h"

namespace vm30::sim {

struct PtyOptions : LineOptions {
    // A stable path for the device: a symbolic link to the current slave,
    // repointed when the line comes back (DeviceLink). Empty: none.
    std::string linkPath;
    // Sees every chunk received and every reply sent (from the server's thread).
    LineMonitor monitor;
};

class PtyServer final : public LineServer {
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
    ~PtyServer() override;

    // The path to open: the link if one was asked for, else the slave.
    [[nodiscard]] std::string DevicePath() const;
    [[nodiscard]] std::string SlavePath() const;

    // DropLine closes the pseudo-terminal (the far side's reads and writes
    // fail) and removes the link. RestoreLine opens a new one and repoints
    // the link.
    [[nodiscard]] bool LineUp() const;

    [[nodiscard]] Counters Stats() const;

private:
    void Open();   // under Mutex()
    void Close();  // under Mutex()
    void Run() override;
    void Wake() override;
    void DropDevice() override;
    void RestoreDevice() override;
    void Write(std::span<const std::uint8_t> bytes) override;

    std::string linkPath_;
    int master_ = -1;
    int slave_ = -1;  // held open so the line stays raw and reads never see a hang-up
    std::string slavePath_;
    std::optional<DeviceLink> link_;  // when a link path was given
    Counters counters_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
};

}  // namespace vm30::sim
