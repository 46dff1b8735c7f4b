// A simulated line as protocol/SimulatedLine.h shows it: a line of
// dispensers (DispenserLine) and the server that carries its bytes to the
// far side, a pseudo-terminal on POSIX (PtyServer) or a named pipe on
// Windows (PipeServer). The server takes the line and its own options, and
// has DevicePath, DropLine, RestoreLine, LineUp and SetAdapter.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "protocol/SimulatedLine.h"
#include "simulator/DefaultPrices.h"
#include "simulator/Line.h"

namespace vm30::sim {

// The largest value of the four-digit price field.
inline constexpr double kMaxPriceField = 9999.0;

inline LineConfig LineConfigOf(const protocol::SimulatedLineOptions& options) {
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

template <typename Server>
class ServedLine final : public protocol::SimulatedLine {
public:
    // `restoreFailure`: the message when RestoreLine cannot bring the line back.
    template <typename ServerOptions>
    ServedLine(const protocol::SimulatedLineOptions& options, ServerOptions serverOptions,
               const char* restoreFailure)
        : restoreFailure_(restoreFailure),
          line_(LineConfigOf(options)),
          server_(line_, std::move(serverOptions)) {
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
            throw std::runtime_error(restoreFailure_);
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

    const char* restoreFailure_;
    DispenserLine line_;
    Server server_;
};

}  // namespace vm30::sim
