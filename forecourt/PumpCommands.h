// The commands the API gives a channel's pumps, carried out on the channel's
// poller thread: each checks the pump's state, drives the line, journals
// what it starts and answers with an Outcome.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "forecourt/ChannelLine.h"
#include "forecourt/DeliveryBook.h"
#include "forecourt/DeliveryTracker.h"
#include "forecourt/Outcome.h"
#include "forecourt/PumpModel.h"
#include "forecourt/Store.h"

namespace vm30::forecourt {

// Each dispenser stopped (empty message) or why not.
using StopResults = std::vector<std::pair<int, std::string>>;

class PumpCommands {
public:
    PumpCommands(ChannelLine& line, PumpModel& model, DeliveryBook& book, DeliveryTracker& tracker,
                 Store& store)
        : line_(line), model_(model), book_(book), tracker_(tracker), store_(store) {}

    // Each answers UnknownPump for a dispenser not on the channel.
    Outcome Authorize(int dispenser, const std::optional<Preset>& preset);
    Outcome Stop(int dispenser);
    Outcome SetPrice(int dispenser, int nozzle, int level, double price);
    Outcome SelectPriceLevel(int dispenser, int level);
    Outcome ReadTotals(int dispenser, std::vector<NozzleTotals>& totals);
    // One stop for every dispenser that answers.
    Outcome EmergencyStop(StopResults& results);

private:
    template <typename Command>
    Outcome Guarded(int dispenser, Command command);
    Outcome Resume(int dispenser);
    Outcome Start(int dispenser, const std::optional<Preset>& preset);

    ChannelLine& line_;
    PumpModel& model_;
    DeliveryBook& book_;
    DeliveryTracker& tracker_;
    Store& store_;
};

}  // namespace vm30::forecourt
