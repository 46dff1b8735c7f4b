/*
 * Turns pumps, transactions, totals and errors into the JSON values the API sends, and those
 * values into text. The functions only read their arguments and share no state. A value that is
 * absent appears as null under its usual key, so clients find the same keys in each pump or
 * transaction; only an error's "field" is left out.
 */
#include "forecourt/JsonViews.h"

namespace vm30::forecourt {

namespace {

nlohmann::json PresetJson(const std::optional<Preset>& preset) {
    if (!preset) {
        return nullptr;
    }
    return {{"kind", PresetKindName(preset->kind)}, {"value", preset->value}};
}

template <typename T>
nlohmann::json OrNull(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json PumpJson(const Pump& pump) {
    nlohmann::json nozzles = nlohmann::json::array();
    for (const auto& n : pump.nozzles) {
        // The inner braces hold two plain values and become an array, while braces made of name
        // and value pairs become an object.
        nozzles.push_back(
            {{"nozzle", n.nozzle}, {"grade", n.grade}, {"prices", {n.prices[0], n.prices[1]}}});
    }
    return {{"channel", pump.channel},
            {"dispenser", pump.dispenser},
            {"state", StateName(pump.state, pump.online)},
            {"state_code", static_cast<int>(pump.state)},
            {"online", pump.online},
            {"preset", PresetJson(pump.preset)},
            {"volume", pump.volume},
            {"amount", pump.amount},
            {"unit_price", OrNull(pump.unitPrice)},
            {"nozzles", nozzles},
            {"price_level", pump.priceLevel},
            {"last_error", OrNull(pump.lastError)},
            {"transaction_id", OrNull(pump.transactionId)}};
}

// An indent of -1 keeps the text on one line, and false leaves non-ASCII characters unescaped. The
// default error handler would throw on invalid UTF-8.
std::string JsonText(const nlohmann::json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Just the values that change during a delivery, so it stays much smaller than PumpJson().
nlohmann::json ProgressJson(const Pump& pump) {
    return {{"channel", pump.channel},
            {"dispenser", pump.dispenser},
            {"volume", pump.volume},
            {"amount", pump.amount}};
}

nlohmann::json TotalsJson(const std::vector<NozzleTotals>& totals) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& t : totals) {
        array.push_back({{"nozzle", t.nozzle}, {"first", t.first}, {"second", t.second}});
    }
    return array;
}

nlohmann::json TransactionJson(const Transaction& t) {
    return {{"id", t.id},
            {"channel", t.channel},
            {"dispenser", t.dispenser},
            {"started_at", t.startedAt},
            {"ended_at", t.endedAt},
            {"preset", PresetJson(t.preset)},
            {"volume", t.volume},
            {"amount", t.amount},
            {"unit_price", OrNull(t.unitPrice)},
            {"nozzle", OrNull(t.nozzle)},
            {"totals_before", TotalsJson(t.totalsBefore)},
            {"totals_after", TotalsJson(t.totalsAfter)},
            {"state", t.state},
            {"paid_at", OrNull(t.paidAt)},
            {"recovered", t.recovered}};
}

// ErrorJson(404, "unknown pump 1/9") gives {"error":{"message":"unknown pump 1/9","status":404}}.
nlohmann::json ErrorJson(int status, const std::string& message, const std::string& field) {
    nlohmann::json error = {{"status", status}, {"message", message}};
    if (!field.empty()) {
        error["field"] = field;
    }
    return {{"error", error}};
}

}  // namespace vm30::forecourt
