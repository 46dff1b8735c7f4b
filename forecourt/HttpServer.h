// An asynchronous HTTP/1.1 server that holds under hostile clients: every
// connection has deadlines for its header, its body and its idle time,
// connections are bounded in all and per client address, every client has
// its own rate limits (token holders apart from everyone else), and a
// request is admitted (Host, rate, token, length) before its body is read.
// Handlers see only the types declared here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm30::forecourt {

struct HttpLimits {
    std::string listen = "127.0.0.1";
    int port = 8030;  // 0: any free port
    std::size_t maxBodyBytes = 16384;
    std::size_t maxHeaderBytes = 8192;
    // A new connection must deliver its first request's header within
    // headerTimeout; every header once begun, too; a body within
    // bodyTimeout of its header; a kept-alive connection sends its next
    // request within idleTimeout or is closed.
    std::chrono::milliseconds headerTimeout{5000};
    std::chrono::milliseconds bodyTimeout{5000};
    std::chrono::milliseconds idleTimeout{30000};
    std::chrono::milliseconds writeTimeout{10000};
    int maxConnections = 1000;
    int maxConnectionsPerClient = 64;
    // Requests carrying the token, per client address.
    double ratePerSecond = 200.0;
    double rateBurst = 400.0;
    // Requests without a valid token (the page, /healthz, every refusal),
    // per client address.
    double anonymousRatePerSecond = 20.0;
    double anonymousBurst = 100.0;
    int ioThreads = 2;
    int workerThreads = 16;
    // Host header values served besides address literals.
    std::vector<std::string> hostNames = {"localhost"};
    // Paths under these prefixes need "Authorization: Bearer <token>".
    std::vector<std::string> protectedPrefixes = {"/api/"};
    std::string token;
    std::chrono::milliseconds streamKeepAlive{15000};
};

// What the server has refused or cut, since it started.
struct HttpStats {
    std::uint64_t connectionsAccepted = 0;
    std::uint64_t connectionsOpen = 0;
    std::uint64_t connectionsRefused = 0;  // at a connection limit, nothing to evict
    std::uint64_t connectionsEvicted = 0;  // unauthenticated ones closed to make room
    std::uint64_t headerTimeouts = 0;
    std::uint64_t bodyTimeouts = 0;
    std::uint64_t idleClosed = 0;
    std::uint64_t requests = 0;
    std::uint64_t rateLimited = 0;
    std::uint64_t unauthorized = 0;
    std::uint64_t misdirected = 0;  // foreign Host
    std::uint64_t malformed = 0;    // 400 and 431 from the parser or the length checks
    std::uint64_t tooLarge = 0;
};

class HttpRequest {
public:
    [[nodiscard]] std::string_view Method() const { return method_; }
    [[nodiscard]] std::string_view Path() const { return path_; }
    // The text the route's "*" segments matched, in order.
    [[nodiscard]] const std::vector<std::string>& Captures() const { return captures_; }
    [[nodiscard]] const std::string& Body() const { return *body_; }
    // The query's parameters, percent-decoded.
    [[nodiscard]] std::multimap<std::string, std::string> Query() const;
    [[nodiscard]] std::optional<std::string_view> Header(std::string_view name) const;

private:
    friend class Session;
    const void* message_ = nullptr;
    std::string_view method_;
    std::string_view path_;
    std::string_view query_;
    const std::string* body_ = nullptr;
    std::vector<std::string> captures_;
};

// The body of an open-ended response (the event stream), sent in chunks as
// it comes. Its calls come from the connection's own strand.
class HttpStream {
public:
    virtual ~HttpStream() = default;
    // `wake` may be called from any thread whenever Take has something new
    // or the stream has ended; it is called once at the start.
    virtual void Start(std::function<void()> wake) = 0;
    // Appends what is ready to `out`; false once the stream has ended.
    virtual bool Take(std::string& out) = 0;
    // Sent after streamKeepAlive without anything else.
    [[nodiscard]] virtual std::string_view KeepAlive() const = 0;
    // The connection is gone: no more calls follow.
    virtual void Stop() = 0;
};

struct HttpResponse {
    int status = 200;
    std::string_view contentType = "application/json; charset=utf-8";  // a static text
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<HttpStream> stream;  // set: the body is this stream

    void Header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// One answer as the server reports it, for the log and the figures.
struct HttpAnswer {
    std::string_view method;  // as the request gave it
    std::string_view path;
    std::string_view route;  // the pattern of the route it matched; empty when none
    int status = 0;
    std::chrono::steady_clock::duration elapsed{};  // since its header was read
};

enum class HttpRoute : std::uint8_t {
    Quick,    // never blocks: answered on the network thread
    Blocking  // may wait (a dispenser, the database): a worker thread
};

class HttpServer {
public:
    // `errorBody` renders the JSON of a refusal the server makes itself.
    HttpServer(HttpLimits limits, std::function<std::string(int, std::string_view)> errorBody);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    HttpServer(HttpServer&&) = delete;
    HttpServer& operator=(HttpServer&&) = delete;

    // `pattern` is a path whose "*" segments match any one segment. A GET
    // route answers HEAD too. Routes are added before Bind().
    void Route(std::string_view method, std::string_view pattern, HttpRoute kind,
               HttpHandler handler);
    // Called for every answer, from the connection's thread.
    void OnAnswer(std::function<void(const HttpAnswer&)> report);

    // Binds the address alone (no other socket may share the port); returns
    // the port. Throws std::runtime_error with one line when it cannot.
    int Bind();
    // Serves until Stop(); blocks. Returns at once after a Stop().
    void Serve();
    // Ends Serve() whenever it is called, also before Serve() has begun.
    void Stop();

    [[nodiscard]] HttpStats Stats() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vm30::forecourt
