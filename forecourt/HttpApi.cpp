// The API on the service's HTTP server: its limits from the configuration,
// and the routes other than the pumps' and the event stream's.
#include "forecourt/HttpApi.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <variant>

#include "forecourt/EmbeddedFiles.h"
#include "forecourt/Forecourt.h"
#include "forecourt/HttpReplies.h"
#include "forecourt/HttpServer.h"
#include "forecourt/JsonViews.h"
#include "forecourt/Log.h"
#include "forecourt/Requests.h"
#include "forecourt/Text.h"

namespace vm30::forecourt {

namespace {

using http::Send;
using http::SendBadRequest;
using http::SendError;
using Request = HttpRequest;
using Response = HttpResponse;
using nlohmann::json;

constexpr auto kQuick = HttpRoute::Quick;
constexpr auto kBlocking = HttpRoute::Blocking;
constexpr auto kStreamKeepAlive = std::chrono::seconds(15);

HttpLimits LimitsOf(const ServiceConfig& service, std::string token) {
    HttpLimits limits;
    limits.listen = service.listen;
    limits.port = service.port;
    limits.maxBodyBytes = service.maxBodyBytes;
    limits.headerTimeout = std::chrono::milliseconds(service.headerTimeoutMs);
    limits.bodyTimeout = std::chrono::milliseconds(service.bodyTimeoutMs);
    limits.idleTimeout = std::chrono::milliseconds(service.idleTimeoutMs);
    limits.maxConnections = service.maxConnections;
    limits.maxConnectionsPerClient = service.maxConnectionsPerClient;
    limits.ratePerSecond = service.rateLimitPerSecond;
    limits.rateBurst = service.rateBurst;
    limits.anonymousRatePerSecond = service.anonymousRatePerSecond;
    limits.anonymousBurst = service.anonymousBurst;
    limits.ioThreads = service.ioThreads;
    limits.workerThreads = service.threads;
    limits.hostNames = service.hostNames;
    limits.token = std::move(token);
    limits.streamKeepAlive = kStreamKeepAlive;
    return limits;
}

json ServiceStatsJson(const HttpStats& s, std::size_t eventStreams) {
    return {{"connections_accepted", s.connectionsAccepted},
            {"connections_open", s.connectionsOpen},
            {"connections_refused", s.connectionsRefused},
            {"connections_evicted", s.connectionsEvicted},
            {"header_timeouts", s.headerTimeouts},
            {"body_timeouts", s.bodyTimeouts},
            {"idle_closed", s.idleClosed},
            {"requests", s.requests},
            {"rate_limited", s.rateLimited},
            {"unauthorized", s.unauthorized},
            {"misdirected", s.misdirected},
            {"malformed", s.malformed},
            {"too_large", s.tooLarge},
            {"event_streams", eventStreams}};
}

}  // namespace

HttpApi::HttpApi(Forecourt& forecourt, std::string token, const ServiceConfig& service)
    : forecourt_(forecourt),
      server_(std::make_unique<HttpServer>(
          LimitsOf(service, std::move(token)), [](int status, std::string_view message) {
              return JsonText(ErrorJson(status, std::string(message)));
          })) {
    server_->OnAnswer([](std::string_view method, std::string_view path, int status) {
        if (log::Enabled(log::Level::Debug)) {
            log::Debug("HTTP " + std::string(method) + " " + std::string(path) + " " +
                       std::to_string(status));
        }
    });
    Routes();
}

HttpApi::~HttpApi() { Stop(); }

int HttpApi::Bind() { return server_->Bind(); }

void HttpApi::Serve() { server_->Serve(); }

void HttpApi::Stop() { server_->Stop(); }

void HttpApi::Routes() {
    server_->Route("GET", "/healthz", kQuick, [](const Request&, Response& response) {
        Send(response, 200, {{"status", "ok"}});
    });
    server_->Route("GET", "/api/v1/openapi.json", kQuick, [](const Request&, Response& response) {
        response.body = std::string(OpenApiDocument());
    });
    server_->Route("GET", "/api/v1/line-stats", kQuick, [this](const Request&, Response& response) {
        Send(response, 200, LineStatsJson(forecourt_.LineStats()));
    });
    server_->Route("GET", "/api/v1/service-stats", kQuick,
                   [this](const Request&, Response& response) {
                       Send(response, 200,
                            ServiceStatsJson(server_->Stats(), forecourt_.Events().Subscribers()));
                   });
    server_->Route("POST", "/api/v1/emergency-stop", kBlocking,
                   [this](const Request&, Response& response) {
                       Send(response, 200, EmergencyJson(forecourt_.EmergencyStop()));
                   });
    PumpRoutes();
    SaleRoutes();
    EventRoute();
    StaticRoutes();
}

void HttpApi::StaticRoutes() {
    for (const auto& file : WebFiles()) {
        const auto serve = [&file](const Request&, Response& response) {
            response.Header("Cache-Control", "no-cache");
            response.Header("Content-Security-Policy",
                            "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
                            "frame-ancestors 'none'");
            response.contentType = file.contentType;
            response.body = std::string(file.content);
        };
        server_->Route("GET", file.path, kQuick, serve);
        if (file.path == "/index.html") {
            server_->Route("GET", "/", kQuick, serve);
        }
    }
}

}  // namespace vm30::forecourt
