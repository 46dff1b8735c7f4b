// Parsing and range checks of the API's request bodies and queries.
#include "forecourt/Requests.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "driver/Configuration.h"
#include "forecourt/Text.h"

namespace vm30::forecourt {

namespace {

using nlohmann::json;

// An object, or the reason it is not one. No body reads as {}.
Parsed<json> ParseObject(const std::string& body) {
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        return json::object();
    }
    // With exceptions turned off, a syntax error comes back as a discarded value.
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded()) {
        return BadRequest{"the body is not valid JSON", ""};
    }
    if (!value.is_object()) {
        return BadRequest{"the body must be a JSON object", ""};
    }
    return value;
}

// Refusing unknown names matters most for optional fields: a misspelt "volum" would otherwise read
// as a request with no preset.
std::optional<BadRequest> OnlyFields(const json& object, const std::set<std::string>& fields) {
    for (const auto& [key, value] : object.items()) {
        if (fields.count(key) == 0) {
            return BadRequest{"unknown field \"" + key + "\"", key};
        }
    }
    return std::nullopt;
}

// A whole number in [low, high], or the reason it is not one.
Parsed<int> Integer(const json& object, const std::string& field, int low, int high) {
    const auto found = object.find(field);
    if (found == object.end()) {
        return BadRequest{field + " is required", field};
    }
    const std::string range = std::to_string(low) + ".." + std::to_string(high);
    // A number written with a fraction part is refused even when it is whole: 1 passes, 1.0 does
    // not.
    if (!found->is_number_integer()) {
        return BadRequest{field + " must be a whole number " + range, field};
    }
    // The range is checked in the wide type, so a large number cannot be narrowed into a valid int
    // first.
    const auto value = found->get<long long>();
    if (value < low || value > high) {
        return BadRequest{field + " must be " + range, field};
    }
    return static_cast<int>(value);
}

// Default stream formatting drops trailing zeros, so messages show 950 and 0.01 where
// std::to_string would give 950.000000 and 0.010000.
std::string Number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

Parsed<std::optional<Preset>> PresetOf(const json& value, const std::string& field,
                                       std::uint8_t configByte) {
    if (!value.is_number()) {
        return BadRequest{field + " must be a number", field};
    }
    const double number = value.get<double>();
    if (field == "volume") {
        // The line carries whole litres.
        if (!(number >= 1.0 && number <= kMaxVolumePreset) || std::floor(number) != number) {
            return BadRequest{
                "volume must be a whole number of litres 1.." + Number(kMaxVolumePreset), field};
        }
        return std::optional<Preset>(Preset{PresetKind::Volume, number});
    }
    const double unit = 1.0 / DecodeConfiguration(configByte).amountScale;
    if (!(number >= unit && number <= kMaxAmountPreset)) {
        return BadRequest{"amount must be " + Number(unit) + ".." + Number(kMaxAmountPreset),
                          field};
    }
    const double scaled = number * DecodeConfiguration(configByte).amountScale;
    if (std::fabs(scaled - std::round(scaled)) > 1e-6) {
        return BadRequest{"amount must be a multiple of " + Number(unit), field};
    }
    return std::optional<Preset>(Preset{PresetKind::Amount, number});
}

}  // namespace

Parsed<AuthorizeRequest> ParseAuthorize(const std::string& body, std::uint8_t configByte) {
    auto parsed = ParseObject(body);
    if (auto* error = std::get_if<BadRequest>(&parsed)) {
        return *error;
    }
    const json& object = std::get<json>(parsed);
    if (auto error = OnlyFields(object, {"volume", "amount", "prepaid"})) {
        return *error;
    }
    if (object.contains("volume") && object.contains("amount")) {
        return BadRequest{"give either volume or amount, not both", "amount"};
    }
    AuthorizeRequest request;
    if (const auto prepaid = object.find("prepaid"); prepaid != object.end()) {
        if (!prepaid->is_boolean()) {
            return BadRequest{"prepaid must be true or false", "prepaid"};
        }
        request.prepaid = prepaid->get<bool>();
        if (request.prepaid && !object.contains("amount")) {
            return BadRequest{"a prepaid sale needs the amount taken", "amount"};
        }
    }
    for (const char* field : {"volume", "amount"}) {
        if (object.contains(field)) {
            auto preset = PresetOf(object.at(field), field, configByte);
            if (auto* error = std::get_if<BadRequest>(&preset)) {
                return *error;
            }
            request.preset = std::get<std::optional<Preset>>(preset);
        }
    }
    return request;
}

namespace {

// A text field of printable characters, 1..`longest` bytes.
Parsed<std::optional<std::string>> Label(const json& object, const std::string& field,
                                         std::size_t longest, bool required) {
    const auto found = object.find(field);
    if (found == object.end()) {
        if (required) {
            return BadRequest{field + " is required", field};
        }
        return std::optional<std::string>();
    }
    const std::string problem =
        field + " must be a text of 1.." + std::to_string(longest) + " printable characters";
    if (!found->is_string()) {
        return BadRequest{problem, field};
    }
    const auto text = found->get<std::string>();
    if (text.empty() || text.size() > longest || std::any_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) {
        return BadRequest{problem, field};
    }
    return std::optional<std::string>(text);
}

constexpr std::size_t kLongestPos = 64;
constexpr std::size_t kLongestPaymentRef = 128;

}  // namespace

Parsed<TillRequest> ParseTill(const std::string& body, bool posRequired, bool payment) {
    auto parsed = ParseObject(body);
    if (auto* error = std::get_if<BadRequest>(&parsed)) {
        return *error;
    }
    const json& object = std::get<json>(parsed);
    auto unknown =
        payment ? OnlyFields(object, {"pos", "payment_ref"}) : OnlyFields(object, {"pos"});
    if (unknown) {
        return *unknown;
    }
    TillRequest request;
    auto pos = Label(object, "pos", kLongestPos, posRequired);
    if (auto* error = std::get_if<BadRequest>(&pos)) {
        return *error;
    }
    request.pos = std::get<std::optional<std::string>>(pos);
    auto ref = Label(object, "payment_ref", kLongestPaymentRef, false);
    if (auto* error = std::get_if<BadRequest>(&ref)) {
        return *error;
    }
    request.paymentRef = std::get<std::optional<std::string>>(ref);
    return request;
}

namespace {

constexpr const char* kSaleStates[] = {"authorised", "fuelling",  "payable",
                                       "paid",       "cancelled", "stopped"};

}  // namespace

Parsed<SaleQuery> ParseSaleQuery(const std::multimap<std::string, std::string>& params) {
    SaleQuery query;
    for (const auto& [key, value] : params) {
        if (key == "channel" || key == "dispenser") {
            const auto number = PathNumber(value, key == "channel" ? 20 : 32);
            if (!number || *number < 1) {
                return BadRequest{key + " must be a whole number 1.." +
                                      (key == "channel" ? std::string("20") : std::string("32")),
                                  key};
            }
            (key == "channel" ? query.channel : query.dispenser) = static_cast<int>(*number);
        } else if (key == "state") {
            std::size_t start = 0;
            while (start <= value.size()) {
                const auto comma = value.find(',', start);
                const std::string state = value.substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start);
                if (std::find(std::begin(kSaleStates), std::end(kSaleStates), state) ==
                    std::end(kSaleStates)) {
                    return BadRequest{
                        "state must be a comma-separated list of authorised, "
                        "fuelling, payable, paid, cancelled, stopped",
                        "state"};
                }
                query.states.push_back(state);
                if (comma == std::string::npos) {
                    break;
                }
                start = comma + 1;
            }
        } else if (key == "from" || key == "to") {
            auto time = NormaliseTime(value);
            if (!time) {
                return BadRequest{key + " must be a UTC time like 2026-12-18T10:00:00.000Z", key};
            }
            (key == "from" ? query.from : query.to) = std::move(time);
        } else if (key == "limit") {
            const auto limit = PathNumber(value);
            if (!limit || *limit < 1 || *limit > 1000) {
                return BadRequest{"limit must be a whole number 1..1000", "limit"};
            }
            query.limit = static_cast<int>(*limit);
        } else if (key == "cursor") {
            const auto cursor = PathNumber(value);
            if (!cursor) {
                return BadRequest{"cursor must be the value a page's next link gives", "cursor"};
            }
            query.before = *cursor;
        } else {
            return BadRequest{"unknown parameter \"" + key + "\"", key};
        }
    }
    if (query.dispenser && !query.channel) {
        return BadRequest{"dispenser needs its channel", "dispenser"};
    }
    return query;
}

Parsed<PriceRequest> ParsePrice(const std::string& body, const ChannelConfig& channel) {
    auto parsed = ParseObject(body);
    if (auto* error = std::get_if<BadRequest>(&parsed)) {
        return *error;
    }
    const json& object = std::get<json>(parsed);
    if (auto error = OnlyFields(object, {"nozzle", "level", "price"})) {
        return *error;
    }
    PriceRequest request;
    for (const auto& [field, low, high, out] :
         {std::tuple<const char*, int, int, int*>{"nozzle", 1, 6, &request.nozzle},
          std::tuple<const char*, int, int, int*>{"level", 0, 1, &request.level}}) {
        auto value = Integer(object, field, low, high);
        if (auto* error = std::get_if<BadRequest>(&value)) {
            return *error;
        }
        *out = std::get<int>(value);
    }
    if (channel.Nozzle(request.nozzle) == nullptr) {
        return BadRequest{
            "nozzle " + std::to_string(request.nozzle) + " is not configured on this pump",
            "nozzle"};
    }
    const auto price = object.find("price");
    const double limit = PriceLimitOf(channel.configByte);
    if (price == object.end() || !price->is_number() ||
        !(price->get<double>() >= 0.0 && price->get<double>() <= limit)) {
        return BadRequest{"price must be a number 0.." + Number(limit), "price"};
    }
    // What the line carries: price x PriceScale x 10, a whole number.
    const double steps = DecodeConfiguration(channel.configByte).priceScale * 10.0;
    request.price = std::round(price->get<double>() * steps) / steps;
    return request;
}

Parsed<int> ParsePriceLevel(const std::string& body) {
    auto parsed = ParseObject(body);
    if (auto* error = std::get_if<BadRequest>(&parsed)) {
        return *error;
    }
    const json& object = std::get<json>(parsed);
    if (auto error = OnlyFields(object, {"level"})) {
        return *error;
    }
    return Integer(object, "level", 0, 1);
}

Parsed<GradePrices> ParseGradePrices(const std::string& body, double limit) {
    auto parsed = ParseObject(body);
    if (auto* error = std::get_if<BadRequest>(&parsed)) {
        return *error;
    }
    const json& object = std::get<json>(parsed);
    if (auto error = OnlyFields(object, {"prices"})) {
        return *error;
    }
    const std::string problem =
        "prices must list one or two prices (levels 0 and 1), each 0.." + Number(limit);
    const auto prices = object.find("prices");
    if (prices == object.end() || !prices->is_array() || prices->empty() || prices->size() > 2) {
        return BadRequest{problem, "prices"};
    }
    GradePrices request;
    for (std::size_t level = 0; level < 2; ++level) {
        const json& price = (*prices)[std::min(level, prices->size() - 1)];
        if (!price.is_number() || !(price.get<double>() >= 0.0 && price.get<double>() <= limit)) {
            return BadRequest{problem, "prices"};
        }
        request.prices[level] = price.get<double>();
    }
    return request;
}

// A repeated parameter is checked each time it occurs, and the last one wins. Parameters that are
// absent leave the defaults of TransactionQuery in place.
Parsed<TransactionQuery> ParseTransactionQuery(
    const std::multimap<std::string, std::string>& params) {
    TransactionQuery query;
    for (const auto& [key, value] : params) {
        if (key == "state") {
            if (value != "open" && value != "paid") {
                return BadRequest{"state must be open or paid", "state"};
            }
            query.state = value;
        } else if (key == "since") {
            // The normalised text is kept, not the caller's spelling, because Store::List compares
            // it with ended_at as text.
            query.since = NormaliseTime(value);
            if (!query.since) {
                return BadRequest{"since must be a UTC time like 2026-12-18T10:00:00Z", "since"};
            }
        } else if (key == "limit") {
            const auto limit = PathNumber(value);
            if (!limit || *limit < 1 || *limit > 1000) {
                return BadRequest{"limit must be a whole number 1..1000", "limit"};
            }
            query.limit = static_cast<int>(*limit);
        } else {
            return BadRequest{"unknown parameter \"" + key + "\"", key};
        }
    }
    return query;
}

std::optional<long long> PathNumber(const std::string& text, long long max) {
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

namespace {

// The numbers a channel and a dispenser can have on the line.
constexpr long long kMaxChannel = 20;
constexpr long long kMaxDispenser = 32;

}  // namespace

std::optional<PumpPath> ParsePumpPath(const std::string& channel, const std::string& dispenser) {
    const auto c = PathNumber(channel, kMaxChannel);
    const auto d = PathNumber(dispenser, kMaxDispenser);
    if (!c || !d) {
        return std::nullopt;
    }
    return PumpPath{static_cast<int>(*c), static_cast<int>(*d)};
}

}  // namespace vm30::forecourt
