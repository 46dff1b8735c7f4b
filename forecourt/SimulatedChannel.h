// The embedded simulated forecourt: one line of simulated dispensers per
// channel, served on a pseudo-terminal that the serial dispatcher opens like
// any serial device. The only place the service touches the simulator, and
// only through its public line (protocol/SimulatedLine.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vm30::forecourt {

// What a test needs to see of a simulated dispenser, in plain units.
struct SimulatedPump {
    int state = 0;                     // host pump-state code (0 idle .. 7 error)
    double volume = 0.0;               // current or last delivery, litres
    double money = 0.0;                // current or last delivery, money units
    std::vector<double> volumeTotals;  // per nozzle 1..6, litres (exact)
};

class SimulatedChannel {
public:
    SimulatedChannel() = default;
    SimulatedChannel(const SimulatedChannel&) = delete;
    SimulatedChannel& operator=(const SimulatedChannel&) = delete;
    SimulatedChannel(SimulatedChannel&&) = delete;
    SimulatedChannel& operator=(SimulatedChannel&&) = delete;
    virtual ~SimulatedChannel() = default;

    [[nodiscard]] virtual std::string DevicePath() const = 0;
    [[nodiscard]] virtual std::optional<SimulatedPump> Pump(int dispenser) = 0;
    // The line disappears (reads and writes fail) and comes back.
    virtual void DropLine() = 0;
    virtual void RestoreLine() = 0;
    // The dispenser's own side: a nozzle lifted, hung up.
    virtual void LiftNozzle(int dispenser, int nozzle) = 0;
    virtual void HangUp(int dispenser) = 0;
};

struct SimulationOptions {
    std::uint8_t configByte = 0x49;
    std::vector<int> dispensers;
    double timeFactor = 1.0;
    bool pace = true;
    std::string linkPath;  // a stable path to the device; empty: none
};

// Throws std::runtime_error (one line) when no pseudo-terminal can be had.
std::unique_ptr<SimulatedChannel> StartSimulatedChannel(const SimulationOptions& options);

}  // namespace vm30::forecourt
