// The service's model of one dispenser, as the API shows it, and the state
// names POS systems expect.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/PumpStates.h"

namespace vm30::forecourt {

// The pump states as a host reads them from the driver.
using protocol::PumpState;

// "idle", "calling", ...; "closed" for a dispenser closed at its own panel,
// "error" for one in fault there, "offline" for an unreachable one whatever
// it last reported.
std::string_view StateName(PumpState state, bool online);

// A delivery is running: authorised, fuelling or suspended.
constexpr bool Delivering(PumpState state) {
    return state == PumpState::Authorised || state == PumpState::Fuelling ||
           state == PumpState::Suspended;
}

// "pump 1/2": how logs and messages name a dispenser.
std::string PumpName(int channel, int dispenser);

enum class PresetKind : std::uint8_t { Volume, Amount };

struct Preset {
    PresetKind kind = PresetKind::Volume;
    double value = 0.0;
};

std::string_view PresetKindName(PresetKind kind);
std::optional<PresetKind> PresetKindByName(std::string_view name);

struct NozzleTotals {
    int nozzle = 0;
    double first = 0.0;   // volume
    double second = 0.0;  // money
};

struct NozzlePrices {
    int nozzle = 0;
    std::string grade;  // the grade's name
    double prices[2] = {0.0, 0.0};
    std::optional<int> gradeId;
};

// A price the POS set while the pump was busy, sent once it is idle.
struct PendingPrice {
    int nozzle = 0;
    int level = 0;
    double price = 0.0;
};

struct Pump {
    int channel = 0;
    int dispenser = 0;
    bool online = false;
    PumpState state = PumpState::Idle;
    std::uint8_t statusByte = 0;
    std::optional<Preset> preset;  // of the delivery under way
    double volume = 0.0;
    double amount = 0.0;
    std::optional<double> unitPrice;
    std::vector<NozzlePrices> nozzles;
    int priceLevel = 0;
    // Set while the pump was authorised, fuelling or suspended: the prices
    // in force stay those the delivery started at.
    std::vector<PendingPrice> pendingPrices;
    std::optional<int> pendingPriceLevel;
    std::optional<std::string> lastError;       // UTF-8
    std::optional<std::int64_t> transactionId;  // the last one recorded here
    std::optional<std::int64_t> saleId;         // the sale under way, if any
    int failedPolls = 0;
};

}  // namespace vm30::forecourt
