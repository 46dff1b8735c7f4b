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

Outcome PumpCommands::Authorize(int dispenser, const std::optional<Preset>& preset,
                                const SaleTerms& terms) {
    return Guarded(dispenser, [&]() -> Outcome {
        const std::string name = PumpName(line_.Number(), dispenser);
        if (latch_.Latched()) {
            return {OutcomeKind::Latched, name + ": " + kLatchedMessage};
        }
        const PumpState state = tracker_.ReadState(dispenser);
        const bool open = book_.Open(dispenser) != nullptr;
        if (open && !Delivering(state) && !tracker_.Settle(dispenser, state)) {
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
        return Start(dispenser, preset, terms);
    });
}

Outcome PumpCommands::Resume(int dispenser) {
    const std::int64_t sale = book_.Open(dispenser)->saleId;
    line_.Start(dispenser);
    log::Info(PumpName(line_.Number(), dispenser) + ": delivery resumed");
    tracker_.Reached(dispenser, tracker_.ReadState(dispenser));
    return {OutcomeKind::Done, "", sale};
}

Outcome PumpCommands::Start(int dispenser, const std::optional<Preset>& preset,
                            const SaleTerms& terms) {
    // Journaled before the start goes out: whatever happens next, a restart
    // finds the delivery and completes its record.
    const DeliveryReadout last = line_.ReadDelivery(dispenser);
    book_.Authorise(dispenser, preset, line_.ReadTotals(dispenser),
                    PricesInForce(model_.Snapshot(dispenser)), std::pair{last.volume, last.money},
                    terms);
    const std::int64_t sale = book_.Open(dispenser)->saleId;
    model_.Update(dispenser, [&](Pump& pump) {
        pump.preset = preset;
        pump.saleId = sale;
    });
    try {
        if (preset) {
            line_.SetPreset(dispenser, *preset);
        } else {
            line_.SetNoLimit(dispenser);
        }
    } catch (const LineError&) {
        // Nothing was started: the entry goes.
        book_.Cancel(dispenser);
        model_.Update(dispenser, [&](Pump& pump) {
            pump.preset.reset();
            pump.saleId.reset();
        });
        throw;
    }
    // A failed start keeps the entry: the start may have reached the
    // dispenser, and the next poll settles which.
    line_.Start(dispenser);
    // The dispenser took the start, so its readout is this delivery's from
    // now on, even if no poll sees it under way (a small preset can end
    // between two polls).
    book_.MarkFlowSeen(dispenser);
    log::Info(PumpName(line_.Number(), dispenser) + ": authorised" +
              (preset ? " with preset by " + std::string(PresetKindName(preset->kind)) : ""));
    const PumpState now = tracker_.ReadState(dispenser);
    model_.Update(dispenser, [&](Pump& pump) {
        pump.volume = 0.0;
        pump.amount = 0.0;
        pump.unitPrice.reset();
        pump.lastError.reset();
    });
    tracker_.Reached(dispenser, now);
    return {OutcomeKind::Done, "", sale};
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
        tracker_.Reached(dispenser, tracker_.ReadState(dispenser));
        return {};
    });
}

bool PumpCommands::Busy(int dispenser) {
    return Delivering(tracker_.ReadState(dispenser)) || book_.Open(dispenser) != nullptr;
}

Outcome PumpCommands::SetPrice(int dispenser, int nozzle, int level, double price) {
    return Guarded(dispenser, [&]() -> Outcome {
        const std::string name = PumpName(line_.Number(), dispenser);
        if (Busy(dispenser)) {
            store_.SavePrice({line_.Number(), dispenser, nozzle, level, price});
            model_.Update(dispenser, [&](Pump& pump) {
                std::erase_if(pump.pendingPrices, [&](const PendingPrice& p) {
                    return p.nozzle == nozzle && p.level == level;
                });
                pump.pendingPrices.push_back({nozzle, level, price});
            });
            log::Info(name + ": nozzle " + std::to_string(nozzle) + " level " +
                      std::to_string(level) + " price pending until the delivery ends");
            return {OutcomeKind::Pending,
                    name + " is delivering; the price is sent when it is idle again"};
        }
        line_.SetPrice(dispenser, nozzle, level, price);
        store_.SavePrice({line_.Number(), dispenser, nozzle, level, price});
        model_.Update(dispenser, [&](Pump& pump) {
            for (auto& n : pump.nozzles) {
                if (n.nozzle == nozzle) {
                    n.prices[level] = price;
                }
            }
            std::erase_if(pump.pendingPrices, [&](const PendingPrice& p) {
                return p.nozzle == nozzle && p.level == level;
            });
        });
        log::Info(PumpName(line_.Number(), dispenser) + ": nozzle " + std::to_string(nozzle) +
                  " level " + std::to_string(level) + " price set");
        return {};
    });
}

Outcome PumpCommands::SelectPriceLevel(int dispenser, int level) {
    return Guarded(dispenser, [&]() -> Outcome {
        const std::string name = PumpName(line_.Number(), dispenser);
        if (Busy(dispenser)) {
            store_.SavePriceLevel({line_.Number(), dispenser, level});
            model_.Update(dispenser, [&](Pump& pump) { pump.pendingPriceLevel = level; });
            log::Info(name + ": price level " + std::to_string(level) +
                      " pending until the delivery ends");
            return {OutcomeKind::Pending,
                    name + " is delivering; the price level is sent when it is idle again"};
        }
        line_.SelectPriceLevel(dispenser, level);
        store_.SavePriceLevel({line_.Number(), dispenser, level});
        model_.Update(dispenser, [&](Pump& pump) {
            pump.priceLevel = level;
            pump.pendingPriceLevel.reset();
        });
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
