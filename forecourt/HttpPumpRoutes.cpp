// The pump routes, and the status each command's outcome is answered with.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "forecourt/Forecourt.h"
#include "forecourt/HttpApi.h"
#include "forecourt/HttpReplies.h"
#include "forecourt/HttpServer.h"
#include "forecourt/JsonViews.h"
#include "forecourt/Requests.h"

namespace vm30::forecourt {

namespace {

using namespace http::routes;

struct PumpAddress {
    int channel = 0;
    int dispenser = 0;
};

// The pump a path names, or a 404 already written.
std::optional<PumpAddress> FindPump(const Forecourt& forecourt, const Request& request,
                                    Response& response) {
    const auto& captures = request.Captures();
    const auto path = ParsePumpPath(captures[0], captures[1]);
    if (!path || !forecourt.Configuration().HasPump(path->channel, path->dispenser)) {
        http::SendError(response, 404, "unknown pump " + captures[0] + "/" + captures[1]);
        return std::nullopt;
    }
    return PumpAddress{path->channel, path->dispenser};
}

// A pump command may go to the line only while the pump answers.
bool Online(const Forecourt& forecourt, const PumpAddress& pump, Response& response) {
    const auto model = forecourt.PumpOf(pump.channel, pump.dispenser);
    if (!model || !model->online) {
        http::SendError(response, 503,
                        "pump " + std::to_string(pump.channel) + "/" +
                            std::to_string(pump.dispenser) + " is offline" +
                            (model && model->lastError ? ": " + *model->lastError : std::string()));
        return false;
    }
    return true;
}

// The status the API answers a command's outcome with.
int StatusOf(OutcomeKind kind) {
    switch (kind) {
        case OutcomeKind::Done:
            return 200;
        case OutcomeKind::Pending:
            return 202;
        case OutcomeKind::Latched:
            return 423;
        case OutcomeKind::UnknownPump:
            return 404;
        case OutcomeKind::WrongState:
            return 409;
        case OutcomeKind::LineFailed:
        case OutcomeKind::Unsettled:
            return 502;
        case OutcomeKind::Stopping:
            return 503;
        case OutcomeKind::TimedOut:
            return 504;
        case OutcomeKind::Failed:
            break;
    }
    return 500;
}

void SendPump(const Forecourt& forecourt, const PumpAddress& pump, Response& response) {
    http::Send(response, 200, PumpJson(*forecourt.PumpOf(pump.channel, pump.dispenser)));
}

constexpr const char* kPumpPath = "/api/v1/pumps/*/*";

// The bodies of the pump routes, each read against the pump's channel.
Parsed<AuthorizeRequest> AuthorizeBody(const std::string& body, const ChannelConfig& channel) {
    return ParseAuthorize(body, channel.configByte);
}

Parsed<int> PriceLevelBody(const std::string& body, const ChannelConfig& /*channel*/) {
    return ParsePriceLevel(body);
}

// For the routes that take no body.
Parsed<std::monostate> NoBody(const std::string& /*body*/, const ChannelConfig& /*channel*/) {
    return std::monostate{};
}

// The sequence of every pump command: the pump the path names, the body
// parsed, the pump online, the command carried out; then the error, or what
// `reply` sends (the pump as it now is, unless told otherwise).
template <typename Parse, typename Command, typename Reply = decltype(&SendPump)>
void PumpCommand(Forecourt& forecourt, const Request& request, Response& response, Parse parse,
                 Command command, Reply reply = &SendPump) {
    const auto address = FindPump(forecourt, request, response);
    if (!address) {
        return;
    }
    auto parsed = parse(request.Body(), *forecourt.Configuration().Channel(address->channel));
    if (const auto* error = std::get_if<BadRequest>(&parsed)) {
        http::SendBadRequest(response, *error);
        return;
    }
    if (!Online(forecourt, *address, response)) {
        return;
    }
    const Outcome outcome = command(*address, std::get<0>(parsed));
    if (outcome.kind == OutcomeKind::Pending) {
        // Accepted for later: the pump shows what is pending.
        http::Send(response, StatusOf(outcome.kind),
                   PumpJson(*forecourt.PumpOf(address->channel, address->dispenser)));
        return;
    }
    if (!outcome.Ok()) {
        http::SendError(response, StatusOf(outcome.kind), outcome.message);
        return;
    }
    reply(forecourt, *address, response);
}

}  // namespace

void HttpApi::PumpRoutes() {
    server_->Route("GET", "/api/v1/pumps", kQuick, [this](const Request&, Response& response) {
        // Copied from the texts kept for the API: nothing is built per
        // request, and a large forecourt read many times a second costs its
        // pollers no more than a copy under each channel's lock.
        std::string body = R"({"pumps":[)";
        forecourt_.AppendPumpsJson(body);
        body += "]}";
        response.status = 200;
        response.body = std::move(body);
    });
    const std::string pump = kPumpPath;
    server_->Route("GET", pump, kQuick, [this](const Request& request, Response& response) {
        if (const auto address = FindPump(forecourt_, request, response)) {
            // The text the list copies too; rendered here only before the
            // poller has rendered it.
            response.status = 200;
            if (!forecourt_.AppendPumpJson(address->channel, address->dispenser, response.body)) {
                SendPump(forecourt_, *address, response);
            }
        }
    });
    server_->Route("GET", pump + "/totals", kBlocking,
                   [this](const Request& request, Response& response) {
                       std::vector<NozzleTotals> totals;
                       PumpCommand(
                           forecourt_, request, response, NoBody,
                           [this, &totals](const PumpAddress& at, std::monostate) {
                               return forecourt_.ReadTotals(at.channel, at.dispenser, totals);
                           },
                           [&totals](const Forecourt&, const PumpAddress& at, Response& out) {
                               http::Send(out, 200,
                                          {{"channel", at.channel},
                                           {"dispenser", at.dispenser},
                                           {"nozzles", TotalsJson(totals)}});
                           });
                   });
    PumpCommandRoutes();
}

void HttpApi::PumpCommandRoutes() {
    server_->Route("GET", "/api/v1/emergency-stop", kQuick,
                   [this](const Request&, Response& response) {
                       http::Send(response, 200, {{"latched", forecourt_.EmergencyLatched()}});
                   });
    Acting("POST", "/api/v1/emergency-stop/release", [this](const Request&, Response& response) {
        if (!forecourt_.ReleaseEmergencyStop()) {
            http::SendError(response, 409, "the emergency stop is not in force");
            return;
        }
        http::Send(response, 200, {{"latched", false}});
    });
    const std::string pump = kPumpPath;
    Acting(
        "POST", pump + "/authorize",
        [this](const Request& request, Response& response) {
            std::optional<std::int64_t> sale;
            const std::string key(request.Header("Idempotency-Key").value_or(""));
            PumpCommand(
                forecourt_, request, response, AuthorizeBody,
                [this, &sale, &key](const PumpAddress& at, const AuthorizeRequest& order) {
                    Outcome outcome = forecourt_.Authorize(at.channel, at.dispenser, order.preset,
                                                           {order.prepaid, key});
                    sale = outcome.saleId;
                    return outcome;
                },
                [&sale](const Forecourt& forecourt, const PumpAddress& at, Response& out) {
                    // The sale's id as the authorisation made it, whatever
                    // the pump has done since.
                    nlohmann::json body = PumpJson(*forecourt.PumpOf(at.channel, at.dispenser));
                    body["sale_id"] = sale ? nlohmann::json(*sale) : nlohmann::json(nullptr);
                    http::Send(out, 200, body);
                });
        },
        // A sale made under the key is what the first request came to.
        [this](const std::string& key, Response& response) {
            const auto sale = forecourt_.Transactions().SaleOfKey(key);
            const auto found =
                sale ? forecourt_.PumpOf(sale->channel, sale->dispenser) : std::nullopt;
            if (!found) {
                return false;
            }
            nlohmann::json body = PumpJson(*found);
            body["sale_id"] = sale->id;
            http::Send(response, 200, body);
            return true;
        });
    Acting("POST", pump + "/stop", [this](const Request& request, Response& response) {
        PumpCommand(forecourt_, request, response, NoBody,
                    [this](const PumpAddress& at, std::monostate) {
                        return forecourt_.StopPump(at.channel, at.dispenser);
                    });
    });
    Acting("PUT", pump + "/prices", [this](const Request& request, Response& response) {
        PumpCommand(forecourt_, request, response, ParsePrice,
                    [this](const PumpAddress& at, const PriceRequest& p) {
                        return forecourt_.SetPrice(at.channel, at.dispenser, p.nozzle, p.level,
                                                   p.price);
                    });
    });
    Acting("PUT", pump + "/price-level", [this](const Request& request, Response& response) {
        PumpCommand(forecourt_, request, response, PriceLevelBody,
                    [this](const PumpAddress& at, int level) {
                        return forecourt_.SelectPriceLevel(at.channel, at.dispenser, level);
                    });
    });
}

}  // namespace vm30::forecourt
