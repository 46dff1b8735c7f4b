// The JSON answers every route sends: a body with its status, or the error
// shape. For the HTTP layer's own units.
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

}  // namespace vm30::forecourt::http
