// The JSON answers every route sends: a body with its status, or the error
// shape; and the names the route units write their handlers with. For the
// HTTP layer's own units.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "forecourt/HttpServer.h"
#include "forecourt/JsonViews.h"
#include "forecourt/Requests.h"

namespace vm30::forecourt::http {

inline void Send(HttpResponse& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.body = JsonText(body);
}

inline void SendError(HttpResponse& response, int status, const std::string& message,
                      const std::string& field = {}) {
    Send(response, status, ErrorJson(status, message, field));
}

inline void SendBadRequest(HttpResponse& response, const BadRequest& error) {
    SendError(response, 400, error.message, error.field);
}

// What a route unit brings in with `using namespace http::routes;`.
namespace routes {

using http::Send;
using http::SendBadRequest;
using http::SendError;
using Request = HttpRequest;
using Response = HttpResponse;
using nlohmann::json;
inline constexpr auto kQuick = HttpRoute::Quick;
inline constexpr auto kBlocking = HttpRoute::Blocking;

}  // namespace routes

}  // namespace vm30::forecourt::http
