// The JSON answers every route sends: a body with its status, or the error
// shape. For the HTTP layer's own units.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "forecourt/JsonViews.h"
#include "forecourt/Requests.h"

namespace vm30::forecourt::http {

inline void Send(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(JsonText(body), "application/json; charset=utf-8");
}

inline void SendError(httplib::Response& response, int status, const std::string& message,
                      const std::string& field = {}) {
    Send(response, status, ErrorJson(status, message, field));
}

inline void SendBadRequest(httplib::Response& response, const BadRequest& error) {
    SendError(response, 400, error.message, error.field);
}

}  // namespace vm30::forecourt::http
