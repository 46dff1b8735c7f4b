// The API on the service's HTTP server: its limits from the configuration,
// and the routes other than the pumps' and the event stream's.
#include "forecourt/HttpApi.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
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
    limits.protectedPrefixes = {"/api/", "/metrics"};
    limits.streamKeepAlive = kStreamKeepAlive;
    return limits;
}

// The request's method as a label: a verb from a short list, else "other",
// so that a client cannot grow the set of series.
std::string_view MethodLabel(std::string_view method) {
    for (const std::string_view known :
         {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        if (method == known) {
            return known;
        }
    }
    return "other";
}

void ServeMetricsText(Forecourt& forecourt, Response& response) {
    response.contentType = "text/plain; version=0.0.4; charset=utf-8";
    response.Header("Cache-Control", "no-store");
    response.body = forecourt.MetricsText();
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
      service_(service),
      server_(std::make_unique<HttpServer>(
          LimitsOf(service, std::move(token)), [](int status, std::string_view message) {
              return JsonText(ErrorJson(status, std::string(message)));
          })) {
    server_->OnAnswer([this](const HttpAnswer& answer) { Report(answer); });
    Routes();
}

HttpApi::~HttpApi() { Stop(); }

void HttpApi::ServeMetrics(const MetricsConfig& metrics, std::string token) {
    HttpLimits limits = LimitsOf(service_, std::move(token));
    limits.listen = metrics.listen;
    limits.port = metrics.port;
    limits.protectedPrefixes.clear();
    if (!limits.token.empty()) {
        limits.protectedPrefixes.emplace_back("/metrics");
    }
    limits.ioThreads = 1;
    limits.workerThreads = 1;
    limits.maxConnections = 64;
    limits.maxConnectionsPerClient = 16;
    metricsServer_ =
        std::make_unique<HttpServer>(std::move(limits), [](int status, std::string_view message) {
            return JsonText(ErrorJson(status, std::string(message)));
        });
    metricsServer_->OnAnswer([this](const HttpAnswer& answer) { Report(answer); });
    metricsServer_->Route("GET", "/metrics", kBlocking, [this](const Request&, Response& response) {
        ServeMetricsText(forecourt_, response);
    });
}

void HttpApi::Report(const HttpAnswer& answer) {
    forecourt_.Figures().Answered({MethodLabel(answer.method),
                                   answer.route.empty() ? "unmatched" : answer.route, answer.status,
                                   std::chrono::duration<double>(answer.elapsed).count()});
    if (log::Enabled(log::Level::Debug)) {
        log::Debug("HTTP " + std::string(answer.method) + " " + std::string(answer.path) + " " +
                   std::to_string(answer.status));
    }
}

int HttpApi::Bind() {
    const int port = server_->Bind();
    if (metricsServer_) {
        metricsPort_ = metricsServer_->Bind();
    }
    return port;
}

void HttpApi::Serve() {
    std::thread metrics;
    if (metricsServer_) {
        metrics = std::thread([this] { metricsServer_->Serve(); });
    }
    server_->Serve();
    if (metrics.joinable()) {
        metrics.join();
    }
}

void HttpApi::Stop() {
    if (metricsServer_) {
        metricsServer_->Stop();
    }
    server_->Stop();
}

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
    // Read from the pollers' snapshots and the dispatcher's statistics,
    // each under its own short lock; serialised off the network threads.
    server_->Route("GET", "/metrics", kBlocking, [this](const Request&, Response& response) {
        ServeMetricsText(forecourt_, response);
    });
    server_->Route("POST", "/api/v1/emergency-stop", kBlocking,
                   [this](const Request&, Response& response) {
                       Send(response, 200, EmergencyJson(forecourt_.EmergencyStop()));
                   });
    PumpRoutes();
    TransactionRoutes();
    EventRoute();
    StaticRoutes();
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
    server_->Route("POST", "/api/v1/transactions/*/clear", kBlocking,
                   [this](const Request& request, Response& response) {
                       const auto id = PathNumber(request.Captures()[0]);
                       Transaction t;
                       const ClearResult result =
                           id ? forecourt_.Transactions().Clear(
                                    *id, FormatTime(std::chrono::system_clock::now()), t)
                              : ClearResult::Unknown;
                       const std::string name = "transaction " + request.Captures()[0];
                       if (result == ClearResult::Unknown) {
                           SendError(response, 404, "unknown " + name);
                       } else if (result == ClearResult::AlreadyPaid) {
                           SendError(response, 409, name + " is already paid");
                       } else {
                           log::Info(name + " cleared");
                           Send(response, 200, TransactionJson(t));
                       }
                   });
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
