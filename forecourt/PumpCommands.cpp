// The API's pump commands, carried out on the channel's poller thread.
#include "forecourt/PumpCommands.h"

#include "forecourt/Log.h"

namespace vm30::forecourt {

namespace {

std::string StateOf(PumpState state) { return std::string(StateName(state, true)); }

}  // namespace

template <typename Command>
Outcome PumpCommands::Guarded(int dispenser, Command command) {
    if (!model_.Has(dispenser)) {
        return {OutcomeKind::UnknownPump,
                "unknown pump " + std::to_string(line_.Number()) + "/" + std::to_string(dispenser)};
    }
    try {
        return command();
    } catch (const LineError& error) {
        return {OutcomeKind::LineFailed, error.what()};
    }
}

Outcome PumpCommands::Authorize(int dispenser, const std::optional<Preset>& preset) {
    return Guarded(dispenser, [&]() -> Outcome {
        const std::string name = PumpName(line_.Number(), dispenser);
        const PumpState state = tracker_.ReadState(dispenser);
        const bool open = book_.Open(dispenser) != nullptr;
        if (open && !Delivering(state) && !tracker_.Settle(dispenser)) {
            return {OutcomeKind::Unsettled, name + ": the last delivery could not be recorded yet"};
        }
        if (state == PumpState::Suspended && open && !preset) {
            return Resume(dispenser);
        }
        if (state != PumpState::Idle && state != PumpState::Calling &&
            state != PumpState::Finished) {
            return {OutcomeKind::WrongState,
                    name + " is " + StateOf(state) +
                        "; it can be authorised when idle, calling or finished"};
        }
        return Start(dispenser, preset);
    });
}

Outcome PumpCommands::Resume(int dispenser) {
    line_.Start(dispenser);
    log::Info(PumpName(line_.Number(), dispenser) + ": delivery resumed");
    const PumpState now = tracker_.ReadState(dispenser);
    model_.Update(dispenser, [&](Pump& pump) { pump.state = now; });
    return {};
}

Outcome PumpCommands::Start(int dispenser, const std::optional<Preset>& preset) {
    // Journaled before the start goes out: whatever happens next, a restart
    // finds the delivery and completes its record.
    book_.Authorise(dispenser, preset, line_.ReadTotals(dispenser));
    model_.Update(dispenser, [&](Pump& pump) { pump.preset = preset; });
    try {
        if (preset) {
            line_.SetPreset(dispenser, *preset);
        }
    } catch (const LineError&) {
        // Nothing was started: the entry goes.
        book_.Cancel(dispenser);
        model_.Update(dispenser, [&](Pump& pump) { pump.preset.reset(); });
        throw;
    }
    // A failed start keeps the entry: the start may have reached the
    // dispenser, and the next poll settles which.
    line_.Start(dispenser);
    log::Info(PumpName(line_.Number(), dispenser) + ": authorised" +
              (preset ? " with preset by " + std::string(PresetKindName(preset->kind)) : ""));
    const PumpState now = tracker_.ReadState(dispenser);
    if (Delivering(now)) {
        book_.MarkFlowSeen(dispenser);
    }
    model_.Update(dispenser, [&](Pump& pump) {
        pump.state = now;
        pump.volume = 0.0;
        pump.amount = 0.0;
        pump.unitPrice.reset();
        pump.lastError.reset();
    });
    return {};
}

Outcome PumpCommands::Stop(int dispenser) {
    return Guarded(dispenser, [&]() -> Outcome {
        const std::string name = PumpName(line_.Number(), dispenser);
        const PumpState state = tracker_.ReadState(dispenser);
        if (!Delivering(state)) {
            return {OutcomeKind::WrongState, name + " is " + StateOf(state) + "; nothing to stop"};
        }
        // Fuelling: the flow stops and the delivery is suspended; suspended:
        // a second stop ends it.
        line_.Stop(dispenser);
        log::Info(name + ": stopped while " + StateOf(state));
        const PumpState now = tracker_.ReadState(dispenser);
        model_.Update(dispenser, [&](Pump& pump) { pump.state = now; });
        return {};
    });
}

Outcome PumpCommands::SetPrice(int dispenser, int nozzle, int level, double price) {
    return Guarded(dispenser, [&]() -> Outcome {
        line_.SetPrice(dispenser, nozzle, level, price);
        store_.SavePrice({line_.Number(), dispenser, nozzle, level, price});
        model_.Update(dispenser, [&](Pump& pump) {
            for (auto& n : pump.nozzles) {
                if (n.nozzle == nozzle) {
                    n.prices[level] = price;
                }
            }
        });
        log::Info(PumpName(line_.Number(), dispenser) + ": nozzle " + std::to_string(nozzle) +
                  " level " + std::to_string(level) + " price set");
        return {};
    });
}

Outcome PumpCommands::SelectPriceLevel(int dispenser, int level) {
    return Guarded(dispenser, [&]() -> Outcome {
        line_.SelectPriceLevel(dispenser, level);
        store_.SavePriceLevel({line_.Number(), dispenser, level});
        model_.Update(dispenser, [&](Pump& pump) { pump.priceLevel = level; });
        log::Info(PumpName(line_.Number(), dispenser) + ": price level " + std::to_string(level));
        return {};
    });
}

Outcome PumpCommands::ReadTotals(int dispenser, std::vector<NozzleTotals>& totals) {
    return Guarded(dispenser, [&]() -> Outcome {
        totals = line_.ReadTotals(dispenser);
        return {};
    });
}

Outcome PumpCommands::EmergencyStop(StopResults& results) {
    for (const int dispenser : line_.Channel().dispensers) {
        if (!model_.Snapshot(dispenser).online) {
            results.emplace_back(dispenser, "offline");
            continue;
        }
        try {
            line_.Stop(dispenser);
            results.emplace_back(dispenser, "");
        } catch (const LineError& error) {
            results.emplace_back(dispenser, error.what());
        }
    }
    log::Warn("channel " + std::to_string(line_.Number()) + ": emergency stop");
    return {};
}

}  // namespace vm30::forecourt
