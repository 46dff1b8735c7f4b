// The API's JSON shapes of pumps, transactions, totals, line statistics and
// the emergency stop's result.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "forecourt/Config.h"
#include "forecourt/Pump.h"
#include "forecourt/Reports.h"
#include "forecourt/Store.h"

namespace vm30::forecourt {

nlohmann::json PumpJson(const Pump& pump);
// The text the API sends: compact, and a stray byte that is not UTF-8 (a
// dispenser's message) replaced rather than failing the whole answer.
std::string JsonText(const nlohmann::json& json);
nlohmann::json ProgressJson(const Pump& pump);
// A recorded sale as the older transaction routes show it.
nlohmann::json TransactionJson(const Transaction& transaction);
nlohmann::json SaleJson(const Transaction& sale);
nlohmann::json GradeJson(const GradeConfig& grade);
nlohmann::json PriceChangeJson(const PriceChange& change);
nlohmann::json TotalsJson(const std::vector<NozzleTotals>& totals);
// {"channels": [...]}: each line's exchanges, failures by kind and round trips.
nlohmann::json LineStatsJson(const std::vector<ChannelStats>& stats);
// {"stopped": [...], "failed": [...]}
nlohmann::json EmergencyJson(const EmergencyResult& result);
// {"error": {"status": .., "message": .., "field": ..}}; field only when given.
nlohmann::json ErrorJson(int status, const std::string& message, const std::string& field = {});

}  // namespace vm30::forecourt
