// The embedded simulated lines, served through the simulator's public line.
#include "forecourt/SimulatedChannel.h"

#include <stdexcept>

#include "driver/Configuration.h"
#include "protocol/SimulatedLine.h"

namespace vm30::forecourt {

namespace {

protocol::SimulatedLineOptions LineOptionsOf(const SimulationOptions& options) {
    protocol::SimulatedLineOptions line;
    line.config = options.configByte;
    line.dispensers = options.dispensers;
    line.timeFactor = options.timeFactor;
    line.pace = options.pace;
    line.linkPath = options.linkPath;
    // The service sets every price itself once a dispenser answers.
    line.defaultPrices = false;
    return line;
}

class PtyChannel final : public SimulatedChannel {
public:
    explicit PtyChannel(const SimulationOptions& options)
        : amountScale_(DecodeConfiguration(options.configByte).amountScale),
          line_(protocol::StartSimulatedLine(LineOptionsOf(options))) {}

    [[nodiscard]] std::string DevicePath() const override { return line_->DevicePath(); }

    std::optional<SimulatedPump> Pump(int dispenser) override {
        protocol::SimulatedDispenser shown;
        try {
            shown = line_->Read(dispenser);
        } catch (const std::invalid_argument&) {
            return std::nullopt;  // not on the line
        }
        SimulatedPump pump;
        pump.state = shown.hostStatus & protocol::kStateMask;
        pump.volume = static_cast<double>(shown.volume) / 1e7;
        pump.money = static_cast<double>(shown.money) / amountScale_;
        for (const auto total : shown.volumeTotals) {
            pump.volumeTotals.push_back(static_cast<double>(total) / 1e7);
        }
        return pump;
    }

    void DropLine() override { line_->DropLine(); }
    void RestoreLine() override { line_->RestoreLine(); }
    void LiftNozzle(int dispenser, int nozzle) override { line_->LiftNozzle(dispenser, nozzle); }
    void HangUp(int dispenser) override { line_->HangUp(dispenser); }

private:
    double amountScale_;
    std::unique_ptr<protocol::SimulatedLine> line_;
};

}  // namespace

std::unique_ptr<SimulatedChannel> StartSimulatedChannel(const SimulationOptions& options) {
    return std::make_unique<PtyChannel>(options);
}

}  // namespace vm30::forecourt
