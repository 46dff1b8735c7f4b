// The API's JSON shapes of pumps, transactions, totals and line statistics.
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

nlohmann::json PendingJson(const Pump& pump) {
    if (pump.pendingPrices.empty() && !pump.pendingPriceLevel) {
        return nullptr;
    }
    nlohmann::json prices = nlohmann::json::array();
    for (const auto& p : pump.pendingPrices) {
        prices.push_back({{"nozzle", p.nozzle}, {"level", p.level}, {"price", p.price}});
    }
    return {{"prices", prices}, {"price_level", OrNull(pump.pendingPriceLevel)}};
}

nlohmann::json PumpJson(const Pump& pump) {
    nlohmann::json nozzles = nlohmann::json::array();
    for (const auto& n : pump.nozzles) {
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
            {"pending", PendingJson(pump)},
            {"last_error", OrNull(pump.lastError)},
            {"transaction_id", OrNull(pump.transactionId)},
            {"sale_id", OrNull(pump.saleId)}};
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
            {"metered_amount", OrNull(t.meteredAmount)},
            {"nozzle", OrNull(t.nozzle)},
            {"totals_before", TotalsJson(t.totalsBefore)},
            {"totals_after", TotalsJson(t.totalsAfter)},
            {"state", t.state == "paid" ? "paid" : "open"},
            {"paid_at", OrNull(t.paidAt)},
            {"recovered", t.recovered}};
}

nlohmann::json SaleJson(const Transaction& s) {
    const bool ended = !s.endedAt.empty();
    const auto ifEnded = [ended](const nlohmann::json& value) {
        return ended ? value : nlohmann::json(nullptr);
    };
    nlohmann::json lock = nullptr;
    if (s.lockedBy && s.lockedUntil) {
        lock = {{"pos", *s.lockedBy}, {"until", *s.lockedUntil}};
    }
    return {
        {"id", s.id},
        {"channel", s.channel},
        {"dispenser", s.dispenser},
        {"state", s.state},
        {"origin", s.startedAtDispenser ? "dispenser" : "pos"},
        {"authorised_at", s.startedAt},
        {"ended_at", ended ? nlohmann::json(s.endedAt) : nlohmann::json(nullptr)},
        {"preset", PresetJson(s.preset)},
        {"prepaid", s.prepaid},
        {"refund_due", OrNull(s.refundDue)},
        {"volume", ifEnded(s.volume)},
        {"amount", ifEnded(s.amount)},
        {"unit_price", OrNull(s.unitPrice)},
        {"metered_amount", OrNull(s.meteredAmount)},
        {"nozzle", OrNull(s.nozzle)},
        {"grade_id", OrNull(s.gradeId)},
        {"grade_name", s.gradeName.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.gradeName)},
        {"totals_before", TotalsJson(s.totalsBefore)},
        {"totals_after", ifEnded(TotalsJson(s.totalsAfter))},
        {"emergency_stopped", s.emergencyStopped},
        {"recovered", s.recovered},
        {"lock", lock},
        {"paid_at", OrNull(s.paidAt)},
        {"paid_by", OrNull(s.paidBy)},
        {"payment_ref", OrNull(s.paymentRef)}};
}

nlohmann::json GradeJson(const GradeConfig& grade) {
    return {{"id", grade.id},
            {"name", grade.name},
            {"code", grade.code},
            {"prices", {grade.prices[0], grade.prices[1]}}};
}

nlohmann::json PriceChangeJson(const PriceChange& c) {
    return {{"id", c.id},
            {"at", c.at},
            {"source", c.source},
            {"grade_id", OrNull(c.gradeId)},
            {"channel", c.channel},
            {"dispenser", c.dispenser},
            {"nozzle", c.nozzle},
            {"level", c.level},
            {"price", c.price},
            {"state", c.state},
            {"message", c.message.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.message)}};
}

nlohmann::json LineStatsJson(const std::vector<ChannelStats>& stats) {
    nlohmann::json channels = nlohmann::json::array();
    for (const auto& s : stats) {
        channels.push_back({{"channel", s.channel},
                            {"device", s.device},
                            {"polls", s.polls},
                            {"exchanges", s.exchanges},
                            {"accepted", s.accepted},
                            {"failed", s.timeouts + s.shortReplies + s.rejected + s.ioErrors},
                            {"timeouts", s.timeouts},
                            {"short_replies", s.shortReplies},
                            {"rejected", s.rejected},
                            {"io_errors", s.ioErrors},
                            {"retries", s.retries},
                            {"noise_bytes", s.noiseBytes},
                            {"reopens", s.reopens},
                            {"round_trip_mean_ms", s.roundTripMeanMs},
                            {"round_trip_max_ms", s.roundTripMaxMs}});
    }
    return {{"channels", channels}};
}

nlohmann::json EmergencyJson(const EmergencyResult& result) {
    nlohmann::json stopped = nlohmann::json::array();
    nlohmann::json failed = nlohmann::json::array();
    for (const auto& [channel, dispenser] : result.stopped) {
        stopped.push_back({{"channel", channel}, {"dispenser", dispenser}});
    }
    for (const auto& f : result.failed) {
        failed.push_back(
            {{"channel", f.channel}, {"dispenser", f.dispenser}, {"message", f.message}});
    }
    return {{"stopped", stopped}, {"failed", failed}};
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
