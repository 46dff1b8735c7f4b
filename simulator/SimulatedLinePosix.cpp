// The simulated line behind protocol/SimulatedLine.h: a dispenser line
// served by a pseudo-terminal server.
#include <cmath>
#include <stdexcept>
#include <string>

#include "protocol/SimulatedLine.h"
#include "simulator/DefaultPrices.h"
#include "simulator/PtyServer.h"

namespace vm30::sim {

namespace {

// The largest value of the four-digit price field.
constexpr double kMaxPriceField = 9999.0;

LineConfig LineConfigOf(const protocol::SimulatedLineOptions& options) {
    LineConfig line = LineConfig::FromDriverConfig(options.config);
    if (!options.dispensers.empty()) {
        line.dispensers = options.dispensers;
    }
    line.timeFactor = options.timeFactor;
    line.flowLitresPerMinute = options.flowLitresPerMinute;
    line.autoLiftNozzle = options.autoLiftNozzle;
    line.ack = options.ack;
    return line;
}

PtyOptions PtyOptionsOf(const protocol::SimulatedLineOptions& options) {
    PtyOptions pty;
    pty.pace = options.pace;
    pty.linkPath = options.linkPath;
    pty.adapter = options.adapter;
    return pty;
}

class PtyLine final : public protocol::SimulatedLine {
public:
    explicit PtyLine(const protocol::SimulatedLineOptions& options)
        : line_(LineConfigOf(options)), server_(line_, PtyOptionsOf(options)) {
        if (options.defaultPrices) {
            SetDefaultPrices(line_);
        }
    }

    [[nodiscard]] std::string DevicePath() const override { return server_.DevicePath(); }

    void SetPrice(int dispenser, int nozzle, int level, double price) override {
        Check(dispenser, nozzle);
        if (level != 0 && level != 1) {
            throw std::invalid_argument("simulated line: price level " + std::to_string(level) +
                                        " is not 0 or 1");
        }
        // The field carries the price in units of 1/(price scale x 10).
        const double field = std::round(price * line_.Config().priceScale * 10.0);
        if (!(field >= 0.0 && field <= kMaxPriceField)) {
            throw std::invalid_argument("simulated line: price " + std::to_string(price) +
                                        " does not fit the dispenser's four price digits");
        }
        line_.SetPriceField(dispenser, nozzle, level, static_cast<std::uint16_t>(field));
    }

    void LiftNozzle(int dispenser, int nozzle) override {
        Check(dispenser, nozzle);
        line_.LiftNozzle(dispenser, nozzle);
    }

    void HangUp(int dispenser) override {
        Check(dispenser, 1);
        line_.HangUp(dispenser);
    }

    void SetService(int dispenser, protocol::PumpState state) override {
        Check(dispenser, 1);
        if (state == protocol::PumpState::Idle) {
            line_.SetOutOfService(dispenser, std::nullopt);
        } else if (state == protocol::PumpState::Closed || state == protocol::PumpState::Error) {
            line_.SetOutOfService(dispenser, state);
        } else {
            throw std::invalid_argument(
                "simulated line: a dispenser is put in service (idle), "
                "closed or in error, not " +
                std::string(protocol::InfoOf(state).name));
        }
    }

    [[nodiscard]] protocol::SimulatedDispenser Read(int dispenser) override {
        Check(dispenser, 1);
        const auto view = line_.View(dispenser);
        protocol::SimulatedDispenser shown;
        shown.state = view->state;
        shown.hostStatus = view->hostStatus;
        shown.nozzleOut = view->nozzleOut;
        shown.volume = view->volume;
        shown.money = view->money;
        static_assert(std::tuple_size_v<decltype(shown.volumeTotals)> == kNozzles);
        for (std::size_t i = 0; i < shown.volumeTotals.size(); ++i) {
            shown.volumeTotals[i] = view->nozzles[i].volumeTotal;
        }
        return shown;
    }

    void SetFault(int dispenser, const protocol::Fault& fault) override {
        Check(dispenser, 1);
        line_.SetFault(dispenser, fault);
    }
    void SetLineFault(const protocol::Fault& fault) override { line_.SetLineFault(fault); }
    void ClearFaults() override { line_.ClearFaults(); }

    void SetAdapter(const protocol::AdapterModel& adapter) override { server_.SetAdapter(adapter); }
    void SetAck(protocol::AckStyle style) override { line_.SetAck(style); }

    void DropLine() override { server_.DropLine(); }
    void RestoreLine() override {
        server_.RestoreLine();
        if (!server_.LineUp()) {
            throw std::runtime_error("simulated line: no pseudo-terminal to restore the line on");
        }
    }

private:
    void Check(int dispenser, int nozzle) const {
        if (!line_.Has(dispenser)) {
            throw std::invalid_argument("simulated line: no dispenser " +
                                        std::to_string(dispenser) + " on the line");
        }
        if (nozzle < 1 || nozzle > kNozzles) {
            throw std::invalid_argument("simulated line: nozzle " + std::to_string(nozzle) +
                                        " is not 1..6");
        }
    }

    DispenserLine line_;
    PtyServer server_;
};

}  // namespace

}  // namespace vm30::sim

namespace vm30::protocol {

std::unique_ptr<SimulatedLine> StartSimulatedLine(const SimulatedLineOptions& options) {
    try {
        return std::make_unique<sim::PtyLine>(options);
    } catch (const std::runtime_error& error) {  // no pseudo-terminal, or the link path taken
        throw std::runtime_error(std::string("cannot start a simulated line: ") + error.what());
    } catch (const std::invalid_argument& error) {
        throw std::runtime_error(std::string("cannot start a simulated line: ") + error.what());
    }
}

}  // namespace vm30::protocol
