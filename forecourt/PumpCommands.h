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
#include "forecourt/EmergencyLatch.h"
#include "forecourt/Outcome.h"
#include "forecourt/PumpModel.h"
#include "forecourt/Store.h"

namespace vm30::forecourt {

// Each dispenser stopped (empty message) or why not.
using StopResults = std::vector<std::pair<int, std::string>>;

class PumpCommands {
public:
    PumpCommands(ChannelLine& line, PumpModel& model, DeliveryBook& book, DeliveryTracker& tracker,
                 Store& store, const EmergencyLatch& latch)
        : line_(line),
          model_(model),
          book_(book),
          tracker_(tracker),
          store_(store),
          latch_(latch) {}

    // Each answers UnknownPump for a dispenser not on the channel.
    // Latched while the emergency stop holds (checked when it runs, so an
    // authorisation queued before the stop never starts a pump).
    // Done with the sale's id.
    Outcome Authorize(int dispenser, const std::optional<Preset>& preset,
                      const SaleTerms& terms = {});
    Outcome Stop(int dispenser);
    // Pending (kept, sent once the pump is idle) while the pump is
    // authorised, fuelling or suspended: a delivery keeps the price it
    // started at.
    Outcome SetPrice(int dispenser, int nozzle, int level, double price);
    Outcome SelectPriceLevel(int dispenser, int level);
    Outcome ReadTotals(int dispenser, std::vector<NozzleTotals>& totals);
    // One stop for every dispenser that answers.
    Outcome EmergencyStop(StopResults& results);

private:
    template <typename Command>
    Outcome Guarded(int dispenser, Command command);
    Outcome Resume(int dispenser);
    Outcome Start(int dispenser, const std::optional<Preset>& preset, const SaleTerms& terms);
    // The pump is busy with a delivery: price changes wait.
    bool Busy(int dispenser);

    ChannelLine& line_;
    PumpModel& model_;
    DeliveryBook& book_;
    DeliveryTracker& tracker_;
    Store& store_;
    const EmergencyLatch& latch_;
};

// The message an authorisation refused by the latch carries.
inline constexpr const char* kLatchedMessage =
    "the emergency stop holds: no pump starts until it is released "
    "(POST /api/v1/emergency-stop/release)";

}  // namespace vm30::forecourt
