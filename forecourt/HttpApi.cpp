// The HTTP routes, their admission checks and the status each outcome maps to.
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
#include "forecourt/JsonViews.h"
#include "forecourt/Log.h"
#include "forecourt/RateLimiter.h"
#include "forecourt/Requests.h"
#include "forecourt/Text.h"
#include "forecourt/Token.h"

namespace vm30::forecourt {

namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr int kReplayPage = 500;
// Requests on one kept-alive connection before the server closes it.
constexpr std::size_t kKeepAliveRequests = 10000;
constexpr int kListenBacklog = 256;

void Send(Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(JsonText(body), "application/json; charset=utf-8");
}

void SendError(Response& response, int status, const std::string& message,
               const std::string& field = {}) {
    Send(response, status, ErrorJson(status, message, field));
}

void SendBadRequest(Response& response, const BadRequest& error) {
    SendError(response, 400, error.message, error.field);
}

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

struct PumpAddress {
    int channel = 0;
    int dispenser = 0;
};

// The pump a path names, or a 404 already written.
std::optional<PumpAddress> FindPump(const Forecourt& forecourt, const Request& request,
                                    Response& response) {
    const auto channel = PathNumber(request.matches[1]);
    const auto dispenser = PathNumber(request.matches[2]);
    if (!channel || !dispenser ||
        !forecourt.Configuration().HasPump(static_cast<int>(*channel),
                                           static_cast<int>(*dispenser))) {
        SendError(response, 404,
                  "unknown pump " + std::string(request.matches[1]) + "/" +
                      std::string(request.matches[2]));
        return std::nullopt;
    }
    return PumpAddress{static_cast<int>(*channel), static_cast<int>(*dispenser)};
}

// A pump command may go to the line only while the pump answers.
bool Online(const Forecourt& forecourt, const PumpAddress& pump, Response& response) {
    const auto model = forecourt.PumpOf(pump.channel, pump.dispenser);
    if (!model || !model->online) {
        SendError(response, 503,
                  "pump " + std::to_string(pump.channel) + "/" + std::to_string(pump.dispenser) +
                      " is offline" +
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
    Send(response, 200, PumpJson(*forecourt.PumpOf(pump.channel, pump.dispenser)));
}

// For the commands that take no body.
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
    auto parsed = parse(request.body, *forecourt.Configuration().Channel(address->channel));
    if (const auto* error = std::get_if<BadRequest>(&parsed)) {
        SendBadRequest(response, *error);
        return;
    }
    if (!Online(forecourt, *address, response)) {
        return;
    }
    const Outcome outcome = command(*address, std::get<0>(parsed));
    if (!outcome.Ok()) {
        SendError(response, StatusOf(outcome.kind), outcome.message);
        return;
    }
    reply(forecourt, *address, response);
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

void HttpApi::PumpRoutes() {
    constexpr const char* kPump = R"(/api/v1/pumps/([^/]+)/([^/]+))";
    const std::string pump = kPump;
    server_->Get("/api/v1/pumps", [this](const Request&, Response& response) {
        // Copied from the texts the pollers keep: nothing is built per
        // request, and a large forecourt read many times a second costs its
        // pollers no more than a copy under each channel's lock.
        std::string body = R"({"pumps":[)";
        forecourt_.AppendPumpsJson(body);
        body += "]}";
        response.status = 200;
        response.set_content(body, "application/json; charset=utf-8");
    });
    server_->Get(pump, [this](const Request& request, Response& response) {
        if (const auto address = FindPump(forecourt_, request, response)) {
            Send(response, 200, PumpJson(*forecourt_.PumpOf(address->channel, address->dispenser)));
        }
    });
    const auto authorize = [](const std::string& body, const ChannelConfig& channel) {
        return ParseAuthorize(body, channel.configByte);
    };
    server_->Post(
        pump + "/authorize", [this, authorize](const Request& request, Response& response) {
            PumpCommand(forecourt_, request, response, authorize,
                        [this](const PumpAddress& at, const std::optional<Preset>& preset) {
                            return forecourt_.Authorize(at.channel, at.dispenser, preset);
                        });
        });
    server_->Post(pump + "/stop", [this](const Request& request, Response& response) {
        PumpCommand(forecourt_, request, response, NoBody,
                    [this](const PumpAddress& at, std::monostate) {
                        return forecourt_.StopPump(at.channel, at.dispenser);
                    });
    });
    server_->Put(pump + "/prices", [this](const Request& request, Response& response) {
        PumpCommand(forecourt_, request, response, ParsePrice,
                    [this](const PumpAddress& at, const PriceRequest& p) {
                        return forecourt_.SetPrice(at.channel, at.dispenser, p.nozzle, p.level,
                                                   p.price);
                    });
    });
    const auto level = [](const std::string& body, const ChannelConfig&) {
        return ParsePriceLevel(body);
    };
    server_->Put(pump + "/price-level", [this, level](const Request& request, Response& response) {
        PumpCommand(forecourt_, request, response, level, [this](const PumpAddress& at, int l) {
            return forecourt_.SelectPriceLevel(at.channel, at.dispenser, l);
        });
    });
    server_->Get(pump + "/totals", [this](const Request& request, Response& response) {
        std::vector<NozzleTotals> totals;
        PumpCommand(
            forecourt_, request, response, NoBody,
            [this, &totals](const PumpAddress& at, std::monostate) {
                return forecourt_.ReadTotals(at.channel, at.dispenser, totals);
            },
            [&totals](const Forecourt&, const PumpAddress& at, Response& out) {
                Send(out, 200,
                     {{"channel", at.channel},
                      {"dispenser", at.dispenser},
                      {"nozzles", TotalsJson(totals)}});
            });
    });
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

namespace {

// One client's stream: the transactions it missed first, then live events.
struct Stream {
    std::shared_ptr<EventSubscription> subscription;
    std::optional<std::int64_t> resumeAfter;  // Last-Event-ID
    std::int64_t lastSentId = 0;
    bool started = false;
};

bool Replay(Store& store, Stream& stream, httplib::DataSink& sink) {
    while (stream.resumeAfter) {
        const auto page =
            store.After(std::max(*stream.resumeAfter, stream.lastSentId), kReplayPage);
        for (const auto& t : page) {
            const std::string text =
                FormatEvent({"transaction", t.id, JsonText(TransactionJson(t))});
            if (!sink.write(text.data(), text.size())) {
                return false;
            }
            stream.lastSentId = t.id;
        }
        if (page.size() < static_cast<std::size_t>(kReplayPage)) {
            break;
        }
    }
    return true;
}

}  // namespace

void HttpApi::EventRoute() {
    server_->Get("/api/v1/events", [this](const Request& request, Response& response) {
        auto stream = std::make_shared<Stream>();
        if (request.has_header("Last-Event-ID")) {
            stream->resumeAfter = PathNumber(request.get_header_value("Last-Event-ID"));
            if (!stream->resumeAfter) {
                SendError(response, 400, "Last-Event-ID must be a transaction id", "Last-Event-ID");
                return;
            }
        }
        // Subscribed before the replay reads the store: nothing recorded in
        // between is missed, and what both deliver is sent once.
        stream->subscription = forecourt_.Events().Subscribe();
        if (!stream->subscription) {
            SendError(response, 503, "too many event streams are open");
            return;
        }
        response.set_header("Cache-Control", "no-store");
        response.set_header("X-Accel-Buffering", "no");
        Store& store = forecourt_.Transactions();
        EventHub& hub = forecourt_.Events();
        response.set_chunked_content_provider(
            "text/event-stream",
            [stream, &store](std::size_t, httplib::DataSink& sink) {
                if (!stream->started) {
                    stream->started = true;
                    const std::string hello = ": vm30-forecourt events\n\n";
                    return sink.write(hello.data(), hello.size()) && Replay(store, *stream, sink);
                }
                const auto event = stream->subscription->Next(
                    std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive));
                if (!event) {
                    if (stream->subscription->Closed()) {
                        sink.done();
                        return true;
                    }
                    const std::string comment = ": keep-alive\n\n";
                    return sink.write(comment.data(), comment.size());
                }
                if (event->id && *event->id <= stream->lastSentId) {
                    return true;  // already sent by the replay
                }
                const std::string text = FormatEvent(*event);
                return sink.write(text.data(), text.size());
            },
            [stream, &hub](bool) { hub.Unsubscribe(stream->subscription); });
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
