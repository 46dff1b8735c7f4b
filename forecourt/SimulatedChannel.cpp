/*
 * Runs a simulated line of dispensers and serves it on a pseudo-terminal, behind the
 * SimulatedChannel interface. PtyChannel passes device operations to the server and nozzle
 * operations to the line, and converts the line's scaled integers to plain units.
 */
#include "forecourt/SimulatedChannel.h"

#include <stdexcept>
#include <system_error>

#include "simulator/Line.h"
#include "simulator/PtyServer.h"

namespace vm30::forecourt {

namespace {

sim::LineConfig LineConfigOf(const SimulationOptions& options) {
    // The driver's configuration byte sets the starting values; the options then replace the
    // dispensers and the time factor.
    sim::LineConfig config = sim::LineConfig::FromDriverConfig(options.configByte);
    config.dispensers = options.dispensers;
    config.timeFactor = options.timeFactor;
    return config;
}

sim::PtyOptions PtyOptionsOf(const SimulationOptions& options) {
    sim::PtyOptions pty;
    pty.pace = options.pace;
    pty.linkPath = options.linkPath;
    return pty;
}

class PtyChannel final : public SimulatedChannel {
public:
    explicit PtyChannel(const SimulationOptions& options)
        : line_(LineConfigOf(options)), server_(line_, PtyOptionsOf(options)) {
        // Both members already exist here, so throwing destroys them again.
        if (const auto problem = line_.Config().Problem()) {
            throw std::runtime_error(std::string("simulated line: ") + *problem);
        }
    }

    [[nodiscard]] std::string DevicePath() const override { return server_.DevicePath(); }

    std::optional<SimulatedPump> Pump(int dispenser) override {
        const auto view = line_.View(dispenser);
        if (!view) {
            return std::nullopt;
        }
        SimulatedPump pump;
        // The low three bits hold the state, 0..7.
        pump.state = view->hostStatus & 0x07;
        // Volumes are counted in steps of 1e-7 litre: 125000000 is 12.5 litres.
        pump.volume = static_cast<double>(view->volume) / 1e7;
        pump.money = static_cast<double>(view->money) / line_.Config().amountScale;
        for (const auto& nozzle : view->nozzles) {
            pump.volumeTotals.push_back(static_cast<double>(nozzle.volumeTotal) / 1e7);
        }
        pump.requests = line_.Counters().requests;
        return pump;
    }

    void DropLine() override { server_.DropLine(); }
    void RestoreLine() override { server_.RestoreLine(); }
    void LiftNozzle(int dispenser, int nozzle) override { line_.LiftNozzle(dispenser, nozzle); }
    void HangUp(int dispenser) override { line_.HangUp(dispenser); }

private:
    // Must be declared before server_, which is constructed with it and must be destroyed first.
    sim::DispenserLine line_;
    sim::PtyServer server_;
};

}  // namespace

std::unique_ptr<SimulatedChannel> StartSimulatedChannel(const SimulationOptions& options) {
    try {
        // An invalid line configuration is not a system_error, so its message passes through
        // unchanged.
        return std::make_unique<PtyChannel>(options);
    } catch (const std::system_error& error) {
        throw std::runtime_error(std::string("cannot start the simulated line: ") + error.what());
    }
}

}  // namespace vm30::forecourt
