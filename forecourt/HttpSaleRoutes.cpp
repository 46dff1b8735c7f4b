// The sale routes: a sale by id, the list with its filters and pages, the
// tills' lock, unlock and payment; and the older transaction routes.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "forecourt/Forecourt.h"
#include "forecourt/HttpApi.h"
#include "forecourt/HttpReplies.h"
#include "forecourt/HttpServer.h"
#include "forecourt/JsonViews.h"
#include "forecourt/Log.h"
#include "forecourt/Requests.h"
#include "forecourt/Text.h"

namespace vm30::forecourt {

namespace {

using namespace http::routes;

std::string Now() { return FormatTime(std::chrono::system_clock::now()); }

// The query of the next page: the same filters, the cursor past this page.
std::string NextLink(const std::multimap<std::string, std::string>& params, std::int64_t last) {
    std::string link = "/api/v1/sales?";
    for (const auto& [key, value] : params) {
        if (key != "cursor") {
            // Values checked: no character needs escaping.
            link.append(key).append("=").append(value).append("&");
        }
    }
    return link + "cursor=" + std::to_string(last);
}

// The answer to a till's request, from what the store made of it.
void SendTill(Response& response, TillResult result, const std::string& id, const Transaction& sale,
              const std::string& done) {
    const std::string name = "sale " + id;
    switch (result) {
        case TillResult::Done:
            log::Info(name + " " + done);
            Send(response, 200, SaleJson(sale));
            return;
        case TillResult::Unknown:
            SendError(response, 404, "unknown " + name);
            return;
        case TillResult::AlreadyPaid:
            SendError(response, 409, name + " is already paid");
            return;
        case TillResult::NotPayable:
            SendError(response, 409,
                      name + " is " + sale.state + "; only a payable sale can be " +
                          (done == "locked" ? "locked" : "paid"));
            return;
        case TillResult::HeldByOther:
            SendError(response, 409,
                      name + " is locked by " + sale.lockedBy.value_or("another till") + " until " +
                          sale.lockedUntil.value_or("?"),
                      "pos");
            return;
        case TillResult::NotLocked:
            SendError(response, 409, name + " is not locked");
            return;
    }
}

}  // namespace

void HttpApi::SaleRoutes() {
    server_->Route("GET", "/api/v1/sales", kBlocking,
                   [this](const Request& request, Response& response) {
                       const auto params = request.Query();
                       auto query = ParseSaleQuery(params);
                       if (const auto* error = std::get_if<BadRequest>(&query)) {
                           SendBadRequest(response, *error);
                           return;
                       }
                       const SaleQuery& q = std::get<SaleQuery>(query);
                       auto rows = forecourt_.Transactions().Sales(q);
                       json next = nullptr;
                       if (rows.size() > static_cast<std::size_t>(q.limit)) {
                           rows.resize(static_cast<std::size_t>(q.limit));
                           next = NextLink(params, rows.back().id);
                       }
                       json list = json::array();
                       for (const auto& sale : rows) {
                           list.push_back(SaleJson(sale));
                       }
                       Send(response, 200, {{"sales", list}, {"next", next}});
                   });
    server_->Route("GET", "/api/v1/sales/*", kBlocking,
                   [this](const Request& request, Response& response) {
                       const auto id = PathNumber(request.Captures()[0]);
                       const auto sale = id ? forecourt_.Transactions().Get(*id) : std::nullopt;
                       if (!sale) {
                           SendError(response, 404, "unknown sale " + request.Captures()[0]);
                           return;
                       }
                       Send(response, 200, SaleJson(*sale));
                   });
    // Each till route: the sale the path names, the body checked, the store's
    // verdict answered.
    const auto till = [this](const char* action, bool posRequired, bool payment, auto apply) {
        server_->Route(
            "POST", std::string("/api/v1/sales/*/") + action, kBlocking,
            [this, posRequired, payment, apply](const Request& request, Response& response) {
                const std::string& text = request.Captures()[0];
                const auto id = PathNumber(text);
                if (!id) {
                    SendError(response, 404, "unknown sale " + text);
                    return;
                }
                auto body = ParseTill(request.Body(), posRequired, payment);
                if (const auto* error = std::get_if<BadRequest>(&body)) {
                    SendBadRequest(response, *error);
                    return;
                }
                Transaction sale;
                const auto [result, done] =
                    apply(forecourt_, *id, std::get<TillRequest>(body), sale);
                SendTill(response, result, text, sale, done);
            });
    };
    const int lockSeconds = forecourt_.Configuration().service.saleLockSeconds;
    till("lock", true, false,
         [lockSeconds](Forecourt& f, std::int64_t id, const TillRequest& r, Transaction& sale) {
             const auto now = std::chrono::system_clock::now();
             const auto result =
                 f.Transactions().Lock(id, *r.pos, FormatTime(now),
                                       FormatTime(now + std::chrono::seconds(lockSeconds)), sale);
             return std::pair{result, std::string("locked by ") + *r.pos};
         });
    till("unlock", true, false,
         [](Forecourt& f, std::int64_t id, const TillRequest& r, Transaction& sale) {
             return std::pair{f.Transactions().Unlock(id, *r.pos, Now(), sale),
                              std::string("unlocked by ") + *r.pos};
         });
    till("pay", true, true,
         [](Forecourt& f, std::int64_t id, const TillRequest& r, Transaction& sale) {
             return std::pair{f.Transactions().Pay(id, r.pos, r.paymentRef, Now(), sale),
                              std::string("paid at ") + r.pos.value_or("a till")};
         });
    TransactionRoutes();
}

void HttpApi::TransactionRoutes() {
    server_->Route("GET", "/api/v1/transactions", kBlocking,
                   [this](const Request& request, Response& response) {
                       auto query = ParseTransactionQuery(request.Query());
                       if (const auto* error = std::get_if<BadRequest>(&query)) {
                           SendBadRequest(response, *error);
                           return;
                       }
                       json list = json::array();
                       for (const auto& t :
                            forecourt_.Transactions().List(std::get<TransactionQuery>(query))) {
                           list.push_back(TransactionJson(t));
                       }
                       Send(response, 200, {{"transactions", list}});
                   });
    // The older name of a payment: a transaction is a recorded sale.
    server_->Route(
        "POST", "/api/v1/transactions/*/clear", kBlocking,
        [this](const Request& request, Response& response) {
            const std::string name = "transaction " + request.Captures()[0];
            auto body = ParseTill(request.Body(), false, true);
            if (const auto* error = std::get_if<BadRequest>(&body)) {
                SendBadRequest(response, *error);
                return;
            }
            const auto& till = std::get<TillRequest>(body);
            const auto id = PathNumber(request.Captures()[0]);
            Transaction t;
            const TillResult result =
                id ? forecourt_.Transactions().Pay(*id, till.pos, till.paymentRef, Now(), t)
                   : TillResult::Unknown;
            if (result == TillResult::Unknown || result == TillResult::NotPayable) {
                SendError(response, 404, "unknown " + name);
            } else if (result == TillResult::AlreadyPaid) {
                SendError(response, 409, name + " is already paid");
            } else if (result == TillResult::HeldByOther) {
                SendError(response, 409,
                          name + " is locked by " + t.lockedBy.value_or("another till"), "pos");
            } else {
                log::Info(name + " cleared");
                Send(response, 200, TransactionJson(t));
            }
        });
}

}  // namespace vm30::forecourt
