// Following each delivery from its first sight to its record.
#include "forecourt/DeliveryTracker.h"

#include "forecourt/Log.h"

namespace vm30::forecourt {

PumpState DeliveryTracker::ReadState(int dispenser) {
    const DispenserReading reading = line_.ReadState(dispenser);
    model_.Update(dispenser, [&](Pump& pump) { pump.statusByte = reading.statusByte; });
    return reading.state;
}

void DeliveryTracker::Follow(int dispenser, PumpState state) {
    const std::string name = PumpName(line_.Number(), dispenser);
    if (book_.Open(dispenser) == nullptr) {
        // A delivery the service did not start (authorised at the dispenser,
        // or before the journal existed): journaled from here on and recorded.
        book_.Adopt(dispenser, line_.ReadTotals(dispenser),
                    PricesInForce(model_.Snapshot(dispenser)));
        const std::int64_t sale = book_.Open(dispenser)->saleId;
        model_.Update(dispenser, [&](Pump& pump) { pump.saleId = sale; });
        log::Warn(name + ": a delivery the service did not authorise is under way; recording it");
    }
    const DeliveryReadout readout = line_.ReadDelivery(dispenser);
    book_.MarkFlowSeen(dispenser);
    if (state == PumpState::Fuelling) {
        book_.MarkFuelling(dispenser);
    }
    model_.Update(dispenser, [&](Pump& pump) {
        pump.volume = readout.volume;
        pump.amount = readout.money;
        pump.state = state;
        pump.lastError.reset();
    });
    model_.Observer().Progress(model_.Snapshot(dispenser));
}

void DeliveryTracker::Show(int dispenser, PumpState state) {
    const bool awaitsRecord = !Delivering(state) && book_.Open(dispenser) != nullptr;
    model_.Update(dispenser, [&](Pump& pump) {
        if (!awaitsRecord) {
            pump.state = state;
        }
    });
}

void DeliveryTracker::Reached(int dispenser, PumpState state) {
    if (!Delivering(state) && book_.Open(dispenser) != nullptr) {
        Settle(dispenser, state);  // a failure is retried by the next poll
    } else {
        Show(dispenser, state);
    }
}

bool DeliveryTracker::Settle(int dispenser, PumpState state) {
    const std::string name = PumpName(line_.Number(), dispenser);
    DeliveryReadout readout;
    std::vector<NozzleTotals> after;
    try {
        readout = line_.ReadDelivery(dispenser);
        after = line_.ReadTotals(dispenser);
    } catch (const LineError& error) {
        model_.Update(dispenser, [&](Pump& pump) { pump.lastError = error.what(); });
        return false;
    }
    std::optional<Transaction> record;
    try {
        record = book_.Finalise(dispenser, readout.volume, readout.money, std::move(after),
                                model_.Snapshot(dispenser));
    } catch (const std::exception& error) {
        log::Error(name + ": delivery not recorded yet: " + error.what());
        return false;
    }
    if (!record) {
        model_.Update(dispenser, [&](Pump& pump) {
            pump.preset.reset();
            pump.saleId.reset();
            pump.state = state;
        });
        log::Info(name + ": authorisation ended, nothing delivered");
        return true;
    }
    log::Info(name + ": transaction " + std::to_string(record->id) + " recorded" +
              (record->recovered ? " (recovered)" : ""));
    // The transaction first, then the pump that shows it ended.
    model_.Observer().Recorded(*record);
    model_.Update(dispenser, [&](Pump& p) {
        p.transactionId = record->id;
        p.saleId.reset();
        p.preset.reset();
        p.volume = record->volume;
        p.amount = record->amount;
        p.unitPrice = record->unitPrice;
        p.state = state;
    });
    return true;
}

}  // namespace vm30::forecourt
