// The station's routes: its money settings and pump names, the grades and
// their prices with the log of price changes, and the shifts.
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "forecourt/Forecourt.h"
#include "forecourt/HttpApi.h"
#include "forecourt/HttpReplies.h"
#include "forecourt/HttpServer.h"
#include "forecourt/JsonViews.h"
#include "forecourt/Requests.h"

namespace vm30::forecourt {

namespace {

using namespace http::routes;

json PumpsJson(const std::vector<std::pair<int, int>>& pumps) {
    json list = json::array();
    for (const auto& [channel, dispenser] : pumps) {
        list.push_back({{"channel", channel}, {"dispenser", dispenser}});
    }
    return list;
}

// A closed shift: its report; the open one: when it opened.
json ShiftJson(const ShiftRow& shift) {
    if (shift.report) {
        json report = json::parse(*shift.report, nullptr, false);
        if (!report.is_discarded()) {
            return report;
        }
    }
    return {{"id", shift.id}, {"opened_at", shift.openedAt}, {"closed_at", nullptr}};
}

}  // namespace

void HttpApi::StationRoutes() {
    server_->Route("GET", "/api/v1/station", kQuick, [this](const Request&, Response& response) {
        const Config& config = forecourt_.Configuration();
        json pumps = json::array();
        for (const auto& channel : config.channels) {
            for (const int dispenser : channel.dispensers) {
                pumps.push_back({{"channel", channel.number},
                                 {"dispenser", dispenser},
                                 {"name", channel.PumpName(dispenser)}});
            }
        }
        Send(response, 200,
             {{"currency",
               config.service.currency.empty() ? json(nullptr) : json(config.service.currency)},
              {"money_decimals", config.service.moneyDecimals},
              {"sale_lock_seconds", config.service.saleLockSeconds},
              {"pumps", pumps}});
    });
    server_->Route("GET", "/api/v1/grades", kBlocking, [this](const Request&, Response& response) {
        json list = json::array();
        for (const auto& grade : forecourt_.Grades()) {
            list.push_back(GradeJson(grade));
        }
        Send(response, 200, {{"grades", list}});
    });
    Acting("PUT", "/api/v1/grades/*/prices", [this](const Request& request, Response& response) {
        const std::string& text = request.Captures()[0];
        const auto id = PathNumber(text, 99);
        if (!id || forecourt_.Configuration().Grade(static_cast<int>(*id)) == nullptr) {
            SendError(response, 404, "unknown grade " + text);
            return;
        }
        const int grade = static_cast<int>(*id);
        auto parsed = ParseGradePrices(request.Body(), forecourt_.GradePriceLimit(grade));
        if (const auto* error = std::get_if<BadRequest>(&parsed)) {
            SendBadRequest(response, *error);
            return;
        }
        GradePriceResult result;
        forecourt_.SetGradePrices(grade, std::get<GradePrices>(parsed).prices,
                                  "PUT /api/v1/grades/" + text + "/prices", result);
        json failed = json::array();
        for (const auto& f : result.failed) {
            failed.push_back(
                {{"channel", f.channel}, {"dispenser", f.dispenser}, {"message", f.message}});
        }
        json body;
        for (const auto& g : forecourt_.Grades()) {
            if (g.id == grade) {
                body["grade"] = GradeJson(g);
            }
        }
        body["applied"] = PumpsJson(result.applied);
        body["pending"] = PumpsJson(result.pending);
        body["failed"] = failed;
        Send(response, 200, body);
    });
    Acting("POST", "/api/v1/shifts/close", [this](const Request&, Response& response) {
        response.status = 200;
        response.body = forecourt_.CloseShift();
    });
    server_->Route("GET", "/api/v1/shifts", kBlocking, [this](const Request&, Response& response) {
        json list = json::array();
        for (const auto& shift : forecourt_.Transactions().Shifts(100)) {
            list.push_back(ShiftJson(shift));
        }
        Send(response, 200, {{"shifts", list}});
    });
    server_->Route("GET", "/api/v1/shifts/*", kBlocking,
                   [this](const Request& request, Response& response) {
                       const auto id = PathNumber(request.Captures()[0]);
                       const auto shift = id ? forecourt_.Transactions().Shift(*id) : std::nullopt;
                       if (!shift) {
                           SendError(response, 404, "unknown shift " + request.Captures()[0]);
                           return;
                       }
                       Send(response, 200, ShiftJson(*shift));
                   });
    server_->Route("GET", "/api/v1/price-changes", kBlocking,
                   [this](const Request& request, Response& response) {
                       std::optional<int> grade;
                       int limit = 100;
                       for (const auto& [key, value] : request.Query()) {
                           const auto number = PathNumber(value, key == "grade" ? 99 : 1000);
                           if (key == "grade" && number) {
                               grade = static_cast<int>(*number);
                           } else if (key == "limit" && number && *number >= 1) {
                               limit = static_cast<int>(*number);
                           } else if (key == "grade" || key == "limit") {
                               SendError(response, 400,
                                         key == "grade" ? "grade must be a grade id 1..99"
                                                        : "limit must be a whole number 1..1000",
                                         key);
                               return;
                           } else {
                               SendError(response, 400, "unknown parameter \"" + key + "\"", key);
                               return;
                           }
                       }
                       json list = json::array();
                       for (const auto& c : forecourt_.Transactions().PriceChanges(grade, limit)) {
                           list.push_back(PriceChangeJson(c));
                       }
                       Send(response, 200, {{"price_changes", list}});
                   });
}

}  // namespace vm30::forecourt
