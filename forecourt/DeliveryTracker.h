// Follows the deliveries on one channel's dispensers: adopts one found under
// way, reads its progress into the model, and settles it in the delivery
// book once it has ended. Used by the channel's poller thread, for its polls
// and for the commands that must settle the last delivery first.
#pragma once

#include "forecourt/ChannelLine.h"
#include "forecourt/DeliveryBook.h"
#include "forecourt/PumpModel.h"

namespace vm30::forecourt {

class DeliveryTracker {
public:
    DeliveryTracker(ChannelLine& line, PumpModel& model, DeliveryBook& book)
        : line_(line), model_(model), book_(book) {}

    // The dispenser's state; its status byte is kept in the model. Throws
    // LineError when the dispenser does not answer.
    PumpState ReadState(int dispenser);
    // The dispenser is delivering: its figures as they now are. Throws
    // LineError when they cannot be read.
    void Follow(int dispenser, PumpState state);
    // The dispenser's state as the model shows it. A state past the end of
    // a delivery still in the journal waits for its record (Settle), so
    // that no one sees a delivery finished before its transaction.
    void Show(int dispenser, PumpState state);
    // The delivery has ended in `state`: record it (or drop the journal
    // entry of a start that never delivered), then show the state. False
    // when the figures could not be read or stored; the next poll tries
    // again.
    bool Settle(int dispenser, PumpState state);
    // After a command: the state shown, or the delivery settled when the
    // command ended it.
    void Reached(int dispenser, PumpState state);

private:
    ChannelLine& line_;
    PumpModel& model_;
    DeliveryBook& book_;
};

}  // namespace vm30::forecourt
