// The API's JSON shapes of pumps, transactions and totals.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "forecourt/Pump.h"
#include "forecourt/Store.h"

namespace vm30::forecourt {

nlohmann::json PumpJson(const Pump& pump);
nlohmann::json ProgressJson(const Pump& pump);
nlohmann::json TransactionJson(const Transaction& transaction);
nlohmann::json TotalsJson(const std::vector<NozzleTotals>& totals);
// {"error": {"status": .., "message": .., "field": ..}}; field only when given.
nlohmann::json ErrorJson(int status, const std::string& message, const std::string& field = {});

}  // namespace vm30::forecourt
