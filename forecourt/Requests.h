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

// {} (or no body) for no preset, {"volume": litres} or {"amount": money};
// "prepaid": true with an amount when the money was taken first.
struct AuthorizeRequest {
    std::optional<Preset> preset;
    bool prepaid = false;
};
Parsed<AuthorizeRequest> ParseAuthorize(const std::string& body, std::uint8_t configByte);

// A till's body: {"pos": "till-2"} for a lock or an unlock; with
// "payment_ref" too for a payment. `posRequired`: a lock and an unlock
// name their till; the older clear may name none.
struct TillRequest {
    std::optional<std::string> pos;
    std::optional<std::string> paymentRef;
};
Parsed<TillRequest> ParseTill(const std::string& body, bool posRequired, bool payment);

// channel, dispenser, state (a comma-separated list), from, to (UTC
// times), limit 1..1000 (default 100), cursor (from a page's next link).
Parsed<SaleQuery> ParseSaleQuery(const std::multimap<std::string, std::string>& params);

struct PriceRequest {
    int nozzle = 0;
    int level = 0;
    double price = 0.0;  // rounded to what the line carries
};
Parsed<PriceRequest> ParsePrice(const std::string& body, const ChannelConfig& channel);
Parsed<int> ParsePriceLevel(const std::string& body);

// {"prices": [level 0, level 1]} (one price serves both levels), each
// 0..limit.
struct GradePrices {
    double prices[2] = {0.0, 0.0};
};
Parsed<GradePrices> ParseGradePrices(const std::string& body, double limit);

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
