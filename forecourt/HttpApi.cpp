// The HTTP server: its settings, admission checks and the routes other than
// the pumps' and the event stream's.
#include "forecourt/HttpApi.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <variant>

#include "forecourt/EmbeddedFiles.h"
#include "forecourt/Forecourt.h"
#include "forecourt/HttpReplies.h"
#include "forecourt/JsonViews.h"
#include "forecourt/Log.h"
#include "forecourt/RateLimiter.h"
#include "forecourt/Requests.h"
#include "forecourt/Text.h"
#include "forecourt/Token.h"

namespace vm30::forecourt {

namespace {

using http::Send;
using http::SendBadRequest;
using http::SendError;
using httplib::Request;
using httplib::Response;
using nlohmann::json;

// Requests on one kept-alive connection before the server closes it.
constexpr std::size_t kKeepAliveRequests = 10000;
constexpr int kListenBacklog = 256;

const char* ReasonOf(int status) {
    switch (status) {
        case 400:
            return "the request is malformed";
        case 404:
            return "no such endpoint";
        case 405:
            return "method not allowed here";
        case 413:
            return "the request body is too large";
        default:
            return "the request failed";
    }
}

}  // namespace

HttpApi::HttpApi(Forecourt& forecourt, std::string token, const ServiceConfig& service)
    : forecourt_(forecourt),
      token_(std::move(token)),
      service_(service),
      limiter_(std::make_unique<RateLimiter>(service.rateLimitPerSecond, service.rateBurst)),
      server_(std::make_unique<httplib::Server>()) {
    const auto threads = static_cast<std::size_t>(service_.threads);
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_->set_payload_max_length(service_.maxBodyBytes);
    server_->set_read_timeout(10, 0);
    server_->set_write_timeout(10, 0);
    // The library closes a kept-alive connection after 5 requests: a client
    // polling ten times a second would reconnect twice a second.
    server_->set_keep_alive_max_count(kKeepAliveRequests);
    // An answer goes out whole, not held back for the client's ack.
    server_->set_tcp_nodelay(true);
    server_->set_socket_options([this](socket_t sock) {
        httplib::default_socket_options(sock);
        listenSocket_ = sock;
    });
    server_->set_pre_routing_handler([this](const Request& request, Response& response) {
        return Admit(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                        : httplib::Server::HandlerResponse::Handled;
    });
    server_->set_error_handler([](const Request& request, Response& response) {
        if (!response.body.empty()) {
            return;
        }
        // The HTTP library reads a POST or PUT that gives no length until
        // the connection ends, then gives up (curl -X POST without -d sends
        // such a request): say what is missing instead of "malformed".
        if (response.status == 400 && (request.method == "POST" || request.method == "PUT") &&
            !request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")) {
            SendError(response, 400,
                      "a " + request.method +
                          " request must give its body's length: send Content-Length: 0 "
                          "when there is no body");
            return;
        }
        SendError(response, response.status, ReasonOf(response.status));
    });
    server_->set_exception_handler(
        [](const Request& request, Response& response, const std::exception_ptr& error) {
            std::string what = "unknown error";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            log::Error("HTTP " + request.method + " " + request.path + ": " + what);
            SendError(response, 500, what);
        });
    server_->set_logger([](const Request& request, const Response& response) {
        log::Debug("HTTP " + request.method + " " + request.path + " " +
                   std::to_string(response.status));
    });
    Routes();
}

HttpApi::~HttpApi() { Stop(); }

bool HttpApi::Admit(const Request& request, Response& response) {
    if (!limiter_->Allow()) {
        response.set_header("Retry-After", "1");
        SendError(response, 429, "too many requests; try again in a second");
        return false;
    }
    if (request.path.rfind("/api/", 0) != 0) {
        return true;  // /healthz and the page's files
    }
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (header.size() <= kBearer.size() || header.compare(0, kBearer.size(), kBearer) != 0 ||
        !TokensEqual(std::string_view(header).substr(kBearer.size()), token_)) {
        response.set_header("WWW-Authenticate", "Bearer");
        SendError(response, 401,
                  header.empty() ? "a bearer token is required" : "the bearer token is wrong");
        log::Debug("HTTP " + request.method + " " + request.path + " refused: no valid token");
        return false;
    }
    return true;
}

int HttpApi::Bind() {
    int port = service_.port == 0
                   ? server_->bind_to_any_port(service_.listen)
                   : (server_->bind_to_port(service_.listen, service_.port) ? service_.port : -1);
    // The library listens with a backlog of 5: a few dozen clients
    // connecting at once overflow it, and each connect dropped costs its
    // client a second before the retry. Listening again widens the queue.
    if (port > 0 && ::listen(listenSocket_, kListenBacklog) != 0) {
        port = -1;
    }
    if (port <= 0) {
        throw std::runtime_error("cannot listen on " + service_.listen + ":" +
                                 std::to_string(service_.port) +
                                 ": the address is in use or not available");
    }
    return port;
}

void HttpApi::Serve() {
    {
        const std::lock_guard lock(serveMutex_);
        if (stopping_) {
            return;
        }
        entered_ = true;
    }
    server_->listen_after_bind();
    returned_.store(true);
}

void HttpApi::Stop() {
    bool entered = false;
    {
        const std::lock_guard lock(serveMutex_);
        stopping_ = true;
        entered = entered_;
    }
    // The server ignores a stop that comes before its accept loop has
    // begun, and would then serve for ever: wait for the loop first.
    while (entered && !server_->is_running() && !returned_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_->stop();
}

void HttpApi::Routes() {
    server_->Get("/healthz", [](const Request&, Response& response) {
        Send(response, 200, {{"status", "ok"}});
    });
    server_->Get("/api/v1/openapi.json", [](const Request&, Response& response) {
        response.set_content(std::string(OpenApiDocument()), "application/json; charset=utf-8");
    });
    server_->Get("/api/v1/line-stats", [this](const Request&, Response& response) {
        Send(response, 200, LineStatsJson(forecourt_.LineStats()));
    });
    server_->Post("/api/v1/emergency-stop", [this](const Request&, Response& response) {
        Send(response, 200, EmergencyJson(forecourt_.EmergencyStop()));
    });
    PumpRoutes();
    TransactionRoutes();
    EventRoute();
    StaticRoutes();
}

void HttpApi::TransactionRoutes() {
    server_->Get("/api/v1/transactions", [this](const Request& request, Response& response) {
        auto query = ParseTransactionQuery(request.params);
        if (const auto* error = std::get_if<BadRequest>(&query)) {
            SendBadRequest(response, *error);
            return;
        }
        json list = json::array();
        for (const auto& t : forecourt_.Transactions().List(std::get<TransactionQuery>(query))) {
            list.push_back(TransactionJson(t));
        }
        Send(response, 200, {{"transactions", list}});
    });
    server_->Post(R"(/api/v1/transactions/([^/]+)/clear)", [this](const Request& request,
                                                                  Response& response) {
        const auto id = PathNumber(request.matches[1]);
        Transaction t;
        const ClearResult result = id ? forecourt_.Transactions().Clear(
                                            *id, FormatTime(std::chrono::system_clock::now()), t)
                                      : ClearResult::Unknown;
        const std::string name = "transaction " + std::string(request.matches[1]);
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
            response.set_header("Cache-Control", "no-cache");
            response.set_header("X-Content-Type-Options", "nosniff");
            response.set_header("Content-Security-Policy",
                                "default-src 'self'; connect-src 'self'; img-src 'self' data:");
            response.set_content(std::string(file.content), std::string(file.contentType));
        };
        server_->Get(std::string(file.path), serve);
        if (file.path == "/index.html") {
            server_->Get("/", serve);
        }
    }
}

}  // namespace vm30::forecourt
