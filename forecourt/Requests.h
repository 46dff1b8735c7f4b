// The API's inputs, checked by type and range before anything is queued for
// a dispenser. Each parser names the field at fault.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "driver/Limits.h"
#include "forecourt/Config.h"
#include "forecourt/Pump.h"
#include "forecourt/Store.h"

namespace vm30::forecourt {

struct BadRequest {
    std::string message;
    std::string field;  // empty when no one field is at fault
};

template <typename T>
using Parsed = std::variant<T, BadRequest>;

// The highest presets the driver takes.
inline constexpr double kMaxVolumePreset = limits::kVolumePreset;
inline constexpr double kMaxAmountPreset = limits::kMoneyPreset;

// {} (or no body) for no preset, {"volume": litres} or {"amount": money}.
Parsed<std::optional<Preset>> ParseAuthorize(const std::string& body, std::uint8_t configByte);

struct PriceRequest {
    int nozzle = 0;
    int level = 0;
    double price = 0.0;  // rounded to what the line carries
};
Parsed<PriceRequest> ParsePrice(const std::string& body, const ChannelConfig& channel);
Parsed<int> ParsePriceLevel(const std::string& body);

// state=open|paid, since=<UTC time>, limit=1..1000 (default 100).
Parsed<TransactionQuery> ParseTransactionQuery(
    const std::multimap<std::string, std::string>& params);

// A path number (channel, dispenser, id): the whole text a string of
// decimal digits whose value is at most `max`; nothing for anything else
// (a sign, a space, a value beyond `max`: never cut down to fit).
std::optional<long long> PathNumber(const std::string& text,
                                    long long max = 999'999'999'999'999'999);

// The channel and the dispenser a pump path names, each within the
// numbers a channel or a dispenser can have.
struct PumpPath {
    int channel = 0;
    int dispenser = 0;
};
std::optional<PumpPath> ParsePumpPath(const std::string& channel, const std::string& dispenser);

}  // namespace vm30::forecourt
