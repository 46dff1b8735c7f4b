// The API on the service's HTTP server: its limits from the configuration,
// and the routes other than the pumps' and the event stream's.
#include "forecourt/HttpApi.h"

#include <algorithm>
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
#include "forecourt/Platform.h"
#include "forecourt/Requests.h"
#include "forecourt/Text.h"

namespace vm30::forecourt {

namespace {

using namespace http::routes;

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
    run_ =
        FormatTime(std::chrono::system_clock::now()) + "/" + std::to_string(platform::ProcessId());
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

namespace {

constexpr std::size_t kLongestKey = 255;
constexpr auto kKeyLifetime = std::chrono::hours(24);

// The request a key stands for: the same JSON however it is spaced.
std::string Canonical(const Request& request) {
    std::string text = std::string(request.Method()) + " " + std::string(request.Path()) + "\n";
    const json body = json::parse(request.Body(), nullptr, false);
    return text + (body.is_discarded() ? request.Body() : body.dump());
}

bool GoodKey(std::string_view key) {
    return !key.empty() && key.size() <= kLongestKey &&
           std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

void HttpApi::Acting(std::string_view method, const std::string& pattern, HttpHandler handler,
                     Recover recover) {
    server_->Route(
        method, pattern, kBlocking,
        [this, handler = std::move(handler), recover = std::move(recover)](const Request& request,
                                                                           Response& response) {
            const auto header = request.Header("Idempotency-Key");
            if (!header) {
                handler(request, response);
                return;
            }
            const std::string key(*header);
            if (!GoodKey(key)) {
                SendError(response, 400,
                          "Idempotency-Key must be 1.." + std::to_string(kLongestKey) +
                              " printable characters without spaces",
                          "Idempotency-Key");
                return;
            }
            Store& store = forecourt_.Transactions();
            const auto now = std::chrono::system_clock::now();
            KeptAnswer kept;
            const KeyClaim claim = store.ClaimKey(key, Canonical(request), FormatTime(now),
                                                  FormatTime(now - kKeyLifetime), run_, kept);
            switch (claim) {
                case KeyClaim::Replay:
                    response.status = kept.status;
                    response.body = std::move(kept.body);
                    response.Header("Idempotent-Replayed", "true");
                    return;
                case KeyClaim::OtherBody:
                    SendError(response, 422,
                              "this Idempotency-Key came with another request; use a new key "
                              "for a new request",
                              "Idempotency-Key");
                    return;
                case KeyClaim::InProgress:
                    SendError(response, 409,
                              "the first request with this Idempotency-Key is still being "
                              "carried out; retry later");
                    return;
                case KeyClaim::Orphaned:
                case KeyClaim::New:
                    // A failure is the first answer too: whether the request
                    // acted before it failed is not known, so it is not run
                    // again under this key.
                    if (claim == KeyClaim::Orphaned) {
                        log::Warn("Idempotency-Key " + key +
                                  ": its first request was cut off by a restart");
                    }
                    try {
                        if (claim == KeyClaim::New || !recover || !recover(key, response)) {
                            handler(request, response);
                        }
                    } catch (const std::exception& error) {
                        log::Error("HTTP " + std::string(request.Method()) + " " +
                                   std::string(request.Path()) + ": " + error.what());
                        response = {};
                        SendError(response, 500, "internal error; the service log has details");
                    }
                    break;
            }
            if (response.stream == nullptr) {
                store.KeepAnswer(key, {response.status, response.body});
            }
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
    Acting("POST", "/api/v1/emergency-stop", [this](const Request&, Response& response) {
        Send(response, 200, EmergencyJson(forecourt_.EmergencyStop()));
    });
    PumpRoutes();
    SaleRoutes();
    StationRoutes();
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
