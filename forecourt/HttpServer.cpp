// The asynchronous HTTP server on Boost.Beast: listener, connections with
// their deadlines, admission (Host, rate, token, length), routing, workers
// for handlers that wait, and open-ended chunked streams.
#include "forecourt/HttpServer.h"

// Beast's texts as std::string_view, in this one file that includes it.
#define BOOST_BEAST_USE_STD_STRING_VIEW

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "forecourt/Log.h"
#include "forecourt/Platform.h"
#include "forecourt/Token.h"

namespace vm30::forecourt {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Message = http::request<http::string_body>;
using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 1024;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kLingerBytes = 65536;
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kIdleClientEntries = 4096;
// Deadlines are checked this often: one timer for all connections, rather
// than one started and cancelled for each read and write.
constexpr auto kSweep = std::chrono::milliseconds(100);

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Status";
    }
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A token bucket; the caller holds the client's lock.
struct Bucket {
    double tokens = 0.0;
    Clock::time_point last = Clock::now();

    bool Take(double perSecond, double burst, Clock::time_point now) {
        tokens =
            std::min(burst, tokens + std::chrono::duration<double>(now - last).count() * perSecond);
        last = now;
        if (tokens < 1.0) {
            return false;
        }
        tokens -= 1.0;
        return true;
    }
};

struct Client {
    std::mutex mutex;
    Bucket trusted;
    Bucket anonymous;
    int connections = 0;  // counted against the limits; under the table's lock
    // Sessions that may still use the buckets (an evicted one until it has
    // gone): the entry stays while there are any; under the table's lock.
    int sessions = 0;
};

struct Counters {
    std::atomic<std::uint64_t> connectionsAccepted{0};
    std::atomic<std::uint64_t> connectionsOpen{0};
    std::atomic<std::uint64_t> connectionsRefused{0};
    std::atomic<std::uint64_t> connectionsEvicted{0};
    std::atomic<std::uint64_t> headerTimeouts{0};
    std::atomic<std::uint64_t> bodyTimeouts{0};
    std::atomic<std::uint64_t> idleClosed{0};
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> rateLimited{0};
    std::atomic<std::uint64_t> unauthorized{0};
    std::atomic<std::uint64_t> misdirected{0};
    std::atomic<std::uint64_t> malformed{0};
    std::atomic<std::uint64_t> tooLarge{0};
};

// Shutting down and closing are best effort: a socket the peer has reset
// has nothing more to say.
void Quietly(const boost::system::error_code& /*ignored*/) {}

void Count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Handlers that may wait run here, off the network threads.
class WorkerPool {
public:
    explicit WorkerPool(int threads) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { Run(); });
        }
    }
    ~WorkerPool() { Stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    WorkerPool(WorkerPool&&) = delete;
    WorkerPool& operator=(WorkerPool&&) = delete;

    void Post(std::function<void()> task) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
    }
    void Stop() {
        std::deque<std::function<void()>> dropped;  // released outside the lock
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(tasks_);
        }
        ready_.notify_all();
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    void Run() {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                if (stopping_) {
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

struct RouteEntry {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // "*": any one segment
    HttpRoute kind;
    HttpHandler handler;
};

// Splits "/a/b/c" into its segments; false for a path not starting with '/'.
bool Segments(std::string_view path, std::vector<std::string_view>& out) {
    out.clear();
    if (path.empty() || path.front() != '/') {
        return false;
    }
    std::size_t start = 1;
    while (true) {
        const std::size_t end = path.find('/', start);
        out.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

bool IsAddressLiteral(std::string_view host) {
    boost::system::error_code ec;
    if (!host.empty() && host.front() == '[' && host.back() == ']') {
        net::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        return !ec;
    }
    net::ip::make_address_v4(std::string(host), ec);
    return !ec;
}

// The Host header's name without its port.
std::string_view HostName(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    const auto colon = host.rfind(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

}  // namespace

class Session;

struct HttpServer::Impl {
    HttpLimits limits;
    std::function<std::string(int, std::string_view)> errorBody;
    std::function<void(const HttpAnswer&)> onAnswer;
    std::vector<RouteEntry> routes;
    std::string expectedAuthorization;
    Counters counters;

    // Connections and clients: the table's lock guards the map's shape,
    // the connection counts and the list of open connections, oldest first.
    std::mutex tableMutex;
    std::unordered_map<std::string, Client> clients;
    std::list<std::weak_ptr<Session>> open;
    int openCount = 0;

    net::io_context io{std::max(1, limits.ioThreads)};
    // The acceptor and the sweep's timer are touched by their own handlers
    // and by Stop, from any of the io threads: one strand orders them.
    net::strand<net::io_context::executor_type> control = net::make_strand(io);
    tcp::acceptor acceptor{control};
    net::steady_timer sweep{control};
    std::unique_ptr<WorkerPool> workers;

    std::mutex serveMutex;
    bool stopping = false;  // under serveMutex
    bool serving = false;   // under serveMutex

    Impl(HttpLimits l, std::function<std::string(int, std::string_view)> body)
        : limits(std::move(l)),
          errorBody(std::move(body)),
          expectedAuthorization("Bearer " + limits.token) {}

    void Accept();
    void Sweep();
    const RouteEntry* Find(std::string_view method, std::string_view path,
                           std::vector<std::string>& captures, bool& head) const;
    bool HostAllowed(std::string_view host) const {
        const std::string_view name = HostName(host);
        if (EqualNoCase(name, limits.listen)) {
            return true;
        }
        for (const auto& allowed : limits.hostNames) {
            if (EqualNoCase(name, allowed)) {
                return true;
            }
        }
        return IsAddressLiteral(name);
    }
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(HttpServer::Impl& server, tcp::socket socket, Client* client)
        : server_(server),
          stream_(std::move(socket)),
          timer_(stream_.get_executor()),
          client_(client) {
        Count(server_.counters.connectionsOpen);
    }
    ~Session() {
        if (body_) {
            body_->Stop();
        }
        const std::lock_guard lock(server_.tableMutex);
        if (listed_) {
            Unlist();
        }
        --client_->sessions;
        server_.counters.connectionsOpen.fetch_sub(1, std::memory_order_relaxed);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&&) = delete;
    Session& operator=(Session&&) = delete;

    void Start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
    }
    // Closes a connection that has not shown the token, to make room.
    void Evict() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
    }
    [[nodiscard]] bool Trusted() const { return trusted_.load(std::memory_order_relaxed); }
    // From the server's sweep, on any thread: a deadline passed is handed
    // to the connection's own strand.
    void CheckDeadline(Clock::rep now) {
        const Clock::rep deadline = deadline_.load(std::memory_order_relaxed);
        if (deadline != 0 && now > deadline) {
            net::post(stream_.get_executor(), [self = shared_from_this()] { self->Expire(); });
        }
    }
    [[nodiscard]] Client* ClientOf() const { return client_; }

    // Under the table's lock.
    void List(std::list<std::weak_ptr<Session>>::iterator position) {
        position_ = position;
        listed_ = true;
    }
    void Unlist() {
        server_.open.erase(position_);
        --server_.openCount;
        --client_->connections;
        listed_ = false;
    }

private:
    enum class Phase : std::uint8_t { None, Header, Body, Idle, Write, Linger };

    void Deadline(Phase phase, std::chrono::milliseconds after) {
        phase_ = phase;
        deadline_.store(
            phase == Phase::None ? 0 : (Clock::now() + after).time_since_epoch().count(),
            std::memory_order_relaxed);
    }

    void Expire() {
        const Clock::rep deadline = deadline_.load(std::memory_order_relaxed);
        if (closed_ || deadline == 0 || Clock::now().time_since_epoch().count() <= deadline) {
            return;
        }
        auto& counters = server_.counters;
        if (phase_ == Phase::Header) {
            Count(counters.headerTimeouts);
        } else if (phase_ == Phase::Body) {
            Count(counters.bodyTimeouts);
        } else if (phase_ == Phase::Idle) {
            Count(counters.idleClosed);
        }
        Close();
    }

    void ReadHeader() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.maxHeaderBytes));
        parser_->body_limit(server_.limits.maxBodyBytes);
        Deadline(Phase::Header, server_.limits.headerTimeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
    }

    // A kept-alive connection waits for its next request's first bytes.
    void WaitIdle() {
        if (buffer_.size() > 0) {
            ReadHeader();
            return;
        }
        Deadline(Phase::Idle, server_.limits.idleTimeout);
        stream_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) {
                                        self->Close();
                                        return;
                                    }
                                    self->buffer_.commit(n);
                                    self->ReadHeader();
                                });
    }

    void OnHeader(beast::error_code ec) {
        auto& counters = server_.counters;
        if (closed_) {
            return;  // cut at its deadline
        }
        started_ = Clock::now();
        if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == net::error::eof) {
            Close();
            return;
        }
        if (ec == http::error::body_limit) {
            Count(counters.tooLarge);
            Refuse(413, "the request body is too large");
            return;
        }
        if (ec == http::error::header_limit) {
            Count(counters.malformed);
            Refuse(431, "the request header is too large");
            return;
        }
        if (ec == http::error::bad_content_length) {
            Count(counters.malformed);
            Refuse(400, "Content-Length is not a valid length");
            return;
        }
        if (ec) {
            Count(counters.malformed);
            Refuse(400, "the request is malformed");
            return;
        }
        Count(counters.requests);
        const Message& message = parser_->get();
        if (!Admit(message)) {
            return;
        }
        if (parser_->is_done()) {
            Dispatch();
            return;
        }
        if (const auto expect = message.find(http::field::expect);
            expect != message.end() && EqualNoCase(expect->value(), "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            Deadline(Phase::Write, server_.limits.writeTimeout);
            net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                             [self = shared_from_this()](beast::error_code error, std::size_t) {
                                 if (error) {
                                     self->Close();
                                 } else {
                                     self->ReadBody();
                                 }
                             });
            return;
        }
        ReadBody();
    }

    // Host, rate, token and length, in that order, all before the body.
    bool Admit(const Message& message) {
        auto& counters = server_.counters;
        const auto authorization = message.find(http::field::authorization);
        const bool authorised = authorization != message.end() &&
                                message.count(http::field::authorization) == 1 &&
                                TokensEqual(authorization->value(), server_.expectedAuthorization);
        if (authorised) {
            trusted_.store(true, std::memory_order_relaxed);
        }
        bool allowed = false;
        {
            const auto& limits = server_.limits;
            const std::lock_guard lock(client_->mutex);
            allowed = authorised ? client_->trusted.Take(limits.ratePerSecond, limits.rateBurst,
                                                         Clock::now())
                                 : client_->anonymous.Take(limits.anonymousRatePerSecond,
                                                           limits.anonymousBurst, Clock::now());
        }
        if (!allowed) {
            Count(counters.rateLimited);
            std::vector<std::pair<std::string, std::string>> headers;
            headers.emplace_back("Retry-After", "1");
            Refuse(429, "too many requests; try again in a second", std::move(headers), false);
            return false;
        }
        const auto host = message.find(http::field::host);
        if (host == message.end()) {
            if (message.version() >= 11) {
                Count(counters.malformed);
                Refuse(400, "a Host header is required", {}, false);
                return false;
            }
        } else if (!server_.HostAllowed(host->value())) {
            Count(counters.misdirected);
            Refuse(421, "this service does not answer for that host name", {}, false);
            return false;
        }
        const std::string_view target = message.target();
        const std::string_view path = target.substr(0, target.find('?'));
        const auto& prefixes = server_.limits.protectedPrefixes;
        if (!authorised && std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& prefix) {
                return path.rfind(prefix, 0) == 0;
            })) {
            Count(counters.unauthorized);
            std::vector<std::pair<std::string, std::string>> headers;
            headers.emplace_back("WWW-Authenticate", "Bearer");
            Refuse(401,
                   authorization == message.end() ? "a bearer token is required"
                                                  : "the bearer token is wrong",
                   std::move(headers), false);
            return false;
        }
        const http::verb verb = message.method();
        if ((verb == http::verb::post || verb == http::verb::put) &&
            !message.has_content_length() && !message.chunked()) {
            Count(counters.malformed);
            Refuse(400, std::string("a ") + std::string(message.method_string()) +
                            " request must give its body's length: send Content-Length: 0 "
                            "when there is no body");
            return false;
        }
        return true;
    }

    void ReadBody() {
        Deadline(Phase::Body, server_.limits.bodyTimeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
    }

    void OnBody(beast::error_code ec) {
        if (closed_) {
            return;  // cut at its deadline
        }
        if (ec == http::error::body_limit) {
            Count(server_.counters.tooLarge);
            Refuse(413, "the request body is too large");
        } else if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
                   ec == net::error::connection_reset || ec == net::error::eof) {
            Close();
        } else if (ec) {
            Count(server_.counters.malformed);
            Refuse(400, "the request body is malformed");
        } else {
            Dispatch();
        }
    }

    void Dispatch() {
        Deadline(Phase::None, {});
        const Message& message = parser_->get();
        const std::string_view target = message.target();
        const auto question = target.find('?');
        request_.message_ = &message;
        request_.method_ = message.method_string();
        request_.path_ = target.substr(0, question);
        request_.query_ =
            question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
        request_.body_ = &message.body();
        response_ = {};
        bool head = false;
        const RouteEntry* route =
            server_.Find(request_.method_, request_.path_, request_.captures_, head);
        route_ = route;
        head_ = head;
        keepAlive_ = message.keep_alive();
        if (route == nullptr) {
            response_.status = 404;
            response_.body = server_.errorBody(404, "no such endpoint");
            Send();
            return;
        }
        if (route->kind == HttpRoute::Quick) {
            Run(*route);
            Send();
            return;
        }
        server_.workers->Post([self = shared_from_this(), route] {
            self->Run(*route);
            net::post(self->stream_.get_executor(), [self] { self->Send(); });
        });
    }

    void Run(const RouteEntry& route) {
        try {
            route.handler(request_, response_);
        } catch (const std::exception& error) {
            // The details (a file path, a library's text) go to the log only.
            log::Error("HTTP " + std::string(request_.method_) + " " + std::string(request_.path_) +
                       ": " + error.what());
            response_ = {};
            response_.status = 500;
            response_.body = server_.errorBody(500, "internal error; the service log has details");
        }
    }

    // Answers at once, unread whatever of the request has not come; the
    // connection is closed unless it is a refusal of a whole request that
    // leaves the stream in step.
    void Refuse(int status, std::string_view message,
                std::vector<std::pair<std::string, std::string>> headers = {}, bool close = true) {
        response_ = {};
        response_.status = status;
        response_.body = server_.errorBody(status, message);
        response_.headers = std::move(headers);
        keepAlive_ = !close && parser_ && parser_->is_header_done() && parser_->get().keep_alive();
        head_ = false;
        if (parser_ && parser_->is_header_done()) {
            request_.method_ = parser_->get().method_string();
            const std::string_view target = parser_->get().target();
            request_.path_ = target.substr(0, target.find('?'));
            // The route it would have taken, for the figures by route.
            bool head = false;
            route_ = server_.Find(request_.method_, request_.path_, request_.captures_, head);
        } else {
            request_.method_ = {};
            request_.path_ = {};
            route_ = nullptr;
        }
        Send();
    }

    void Send() {
        const int status = response_.status;
        if (server_.onAnswer) {
            server_.onAnswer(
                {request_.method_, request_.path_,
                 route_ != nullptr ? std::string_view(route_->pattern) : std::string_view(), status,
                 Clock::now() - started_});
        }
        const bool streaming = response_.stream != nullptr;
        // A body left unread ends the connection.
        if (!parser_ || !parser_->is_done()) {
            keepAlive_ = false;
        }
        out_.clear();
        out_ += "HTTP/1.1 ";
        out_ += std::to_string(status);
        out_ += ' ';
        out_ += Reason(status);
        out_ += "\r\nContent-Type: ";
        out_ += response_.contentType;
        if (streaming) {
            out_ += "\r\nTransfer-Encoding: chunked";
        } else {
            out_ += "\r\nContent-Length: ";
            out_ += std::to_string(response_.body.size());
        }
        bool policy = false;
        for (const auto& [name, value] : response_.headers) {
            out_ += "\r\n";
            out_ += name;
            out_ += ": ";
            out_ += value;
            policy = policy || name == "Content-Security-Policy";
        }
        if (!policy) {
            out_ += "\r\nContent-Security-Policy: frame-ancestors 'none'";
        }
        out_ += "\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff";
        if (!keepAlive_) {
            out_ += "\r\nConnection: close";
        } else if (parser_ && parser_->get().version() < 11) {
            out_ += "\r\nConnection: keep-alive";
        }
        out_ += "\r\n\r\n";
        if (!head_ && !streaming) {
            out_ += response_.body;
        }
        if (streaming) {
            body_ = std::move(response_.stream);
        }
        Deadline(Phase::Write, server_.limits.writeTimeout);
        net::async_write(
            stream_, net::buffer(out_),
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnSent(ec); });
    }

    void OnSent(beast::error_code ec) {
        if (ec) {
            Close();
        } else if (body_) {
            StartStream();
        } else if (keepAlive_) {
            parser_.reset();
            WaitIdle();
        } else {
            Linger();
        }
    }

    // Closes the sending side and reads what the client still sends for a
    // moment: closing with unread data would reset the connection and could
    // destroy the answer before the client has read it.
    void Linger() {
        beast::error_code ignored;
        Quietly(stream_.shutdown(tcp::socket::shutdown_send, ignored));
        Deadline(Phase::Linger, kLinger);
        LingerRead();
    }
    void LingerRead() {
        stream_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->lingered_ += n;
                                    if (ec || self->lingered_ > kLingerBytes) {
                                        self->Close();
                                    } else {
                                        self->LingerRead();
                                    }
                                });
    }

    void StartStream() {
        // The client says nothing more; a read ending tells it has gone.
        stream_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) {
                                        self->Close();
                                    }
                                });
        const std::weak_ptr<Session> weak = weak_from_this();
        auto executor = stream_.get_executor();
        body_->Start([weak, executor] {
            if (auto self = weak.lock()) {
                net::post(executor, [self] { self->PumpStream(); });
            }
        });
        Deadline(Phase::None, {});
        ArmKeepAlive();
    }

    void ArmKeepAlive() {
        timer_.expires_after(server_.limits.streamKeepAlive);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_ || !self->body_) {
                return;
            }
            if (!self->writing_) {
                self->WriteChunk(std::string(self->body_->KeepAlive()), false);
            }
            self->ArmKeepAlive();
        });
    }

    void PumpStream() {
        if (closed_ || writing_ || !body_) {
            return;
        }
        std::string text;
        const bool alive = body_->Take(text);
        if (!text.empty() || !alive) {
            WriteChunk(text, !alive);
        }
    }

    void WriteChunk(const std::string& text, bool last) {
        out_.clear();
        if (!text.empty()) {
            static constexpr char kHex[] = "0123456789abcdef";
            std::string size;
            for (std::size_t n = text.size(); n > 0; n >>= 4U) {
                size.insert(size.begin(), kHex[n & 0xFU]);
            }
            out_ += size;
            out_ += "\r\n";
            out_ += text;
            out_ += "\r\n";
        }
        if (last) {
            out_ += "0\r\n\r\n";
        }
        writing_ = true;
        Deadline(Phase::Write, server_.limits.writeTimeout);
        net::async_write(stream_, net::buffer(out_),
                         [self = shared_from_this(), last](beast::error_code ec, std::size_t) {
                             self->writing_ = false;
                             self->Deadline(Phase::None, {});
                             if (ec || last) {
                                 self->Close();
                             } else {
                                 self->PumpStream();
                             }
                         });
    }

    void Close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        if (body_) {
            body_->Stop();
            body_.reset();
        }
        timer_.cancel();
        beast::error_code ignored;
        Quietly(stream_.shutdown(tcp::socket::shutdown_both, ignored));
        Quietly(stream_.close(ignored));
    }

    HttpServer::Impl& server_;
    tcp::socket stream_;
    net::steady_timer timer_;
    Client* client_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpRequest request_;
    HttpResponse response_;
    const RouteEntry* route_ = nullptr;  // of the request being answered
    Clock::time_point started_ = Clock::now();
    std::shared_ptr<HttpStream> body_;
    std::string out_;
    std::array<char, 512> scratch_{};
    std::size_t lingered_ = 0;
    std::atomic<bool> trusted_{false};
    std::atomic<Clock::rep> deadline_{0};  // 0: none
    Phase phase_ = Phase::None;
    bool keepAlive_ = false;
    bool head_ = false;
    bool writing_ = false;
    bool closed_ = false;
    // Under the table's lock.
    bool listed_ = false;
    std::list<std::weak_ptr<Session>>::iterator position_;
};

const RouteEntry* HttpServer::Impl::Find(std::string_view method, std::string_view path,
                                         std::vector<std::string>& captures, bool& head) const {
    thread_local std::vector<std::string_view> segments;
    if (!Segments(path, segments)) {
        return nullptr;
    }
    head = method == "HEAD";
    const std::string_view wanted = head ? std::string_view("GET") : method;
    for (const auto& route : routes) {
        if (route.method != wanted || route.segments.size() != segments.size()) {
            continue;
        }
        bool match = true;
        for (std::size_t i = 0; i < segments.size() && match; ++i) {
            match =
                route.segments[i] == "*" ? !segments[i].empty() : route.segments[i] == segments[i];
        }
        if (match) {
            captures.clear();
            for (std::size_t i = 0; i < segments.size(); ++i) {
                if (route.segments[i] == "*") {
                    captures.emplace_back(segments[i]);
                }
            }
            return &route;
        }
    }
    return nullptr;
}

void HttpServer::Impl::Accept() {
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) {
            return;
        }
        if (ec) {
            // Out of descriptors, most likely: try again in a moment.
            auto timer = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(50));
            timer->async_wait([this, timer](beast::error_code) { Accept(); });
            return;
        }
        Count(counters.connectionsAccepted);
        beast::error_code ignored;
        Quietly(socket.set_option(tcp::no_delay(true), ignored));
        const auto peer = socket.remote_endpoint(ignored);
        const std::string key = peer.address().to_string();
        std::shared_ptr<Session> victim;
        std::shared_ptr<Session> session;
        std::vector<std::shared_ptr<Session>> passed;  // released outside the lock
        {
            const std::lock_guard lock(tableMutex);
            if (clients.size() > kIdleClientEntries) {
                for (auto it = clients.begin(); it != clients.end();) {
                    it = it->second.sessions == 0 ? clients.erase(it) : std::next(it);
                }
            }
            auto [entry, added] = clients.try_emplace(key);
            Client& client = entry->second;
            if (added) {
                client.trusted.tokens = limits.rateBurst;
                client.anonymous.tokens = limits.anonymousBurst;
            }
            const bool clientFull = client.connections >= limits.maxConnectionsPerClient;
            const bool serverFull = openCount >= limits.maxConnections;
            if (clientFull || serverFull) {
                // The oldest connection that has not shown the token makes
                // room: slow and idle strangers cannot lock a POS out.
                for (auto it = open.begin(); it != open.end(); ++it) {
                    auto candidate = it->lock();
                    if (candidate && !candidate->Trusted() &&
                        (!clientFull || candidate->ClientOf() == &client)) {
                        victim = std::move(candidate);
                        victim->Unlist();
                        break;
                    }
                    passed.push_back(std::move(candidate));
                }
            }
            if (victim || !(clientFull || serverFull)) {
                session = std::make_shared<Session>(*this, std::move(socket), &client);
                ++client.connections;
                ++client.sessions;
                ++openCount;
                session->List(open.insert(open.end(), session));
            } else {
                Count(counters.connectionsRefused);
                Quietly(socket.close(ignored));
            }
        }
        if (victim) {
            Count(counters.connectionsEvicted);
            victim->Evict();
        }
        if (session) {
            session->Start();
        }
        Accept();
    });
}

void HttpServer::Impl::Sweep() {
    sweep.expires_after(kSweep);
    sweep.async_wait([this](beast::error_code ec) {
        if (ec) {
            return;
        }
        const Clock::rep now = Clock::now().time_since_epoch().count();
        // Released outside the lock: a connection's last owner may be here,
        // and its destructor takes the lock.
        std::vector<std::shared_ptr<Session>> sessions;
        {
            const std::lock_guard lock(tableMutex);
            sessions.reserve(open.size());
            for (const auto& weak : open) {
                if (auto session = weak.lock()) {
                    sessions.push_back(std::move(session));
                }
            }
        }
        for (const auto& session : sessions) {
            session->CheckDeadline(now);
        }
        sessions.clear();
        Sweep();
    });
}

std::multimap<std::string, std::string> HttpRequest::Query() const {
    std::multimap<std::string, std::string> params;
    std::string_view rest = query_;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const auto equals = pair.find('=');
        params.emplace(Decode(pair.substr(0, equals)), equals == std::string_view::npos
                                                           ? std::string()
                                                           : Decode(pair.substr(equals + 1)));
    }
    return params;
}

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
    const auto& message = *static_cast<const Message*>(message_);
    const auto it = message.find(name);
    if (it == message.end()) {
        return std::nullopt;
    }
    return std::string_view(it->value().data(), it->value().size());
}

HttpServer::HttpServer(HttpLimits limits,
                       std::function<std::string(int, std::string_view)> errorBody)
    : impl_(std::make_unique<Impl>(std::move(limits), std::move(errorBody))) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Route(std::string_view method, std::string_view pattern, HttpRoute kind,
                       HttpHandler handler) {
    std::vector<std::string_view> parts;
    Segments(pattern, parts);
    RouteEntry route{std::string(method), std::string(pattern), {}, kind, std::move(handler)};
    for (const auto part : parts) {
        route.segments.emplace_back(part);
    }
    impl_->routes.push_back(std::move(route));
}

void HttpServer::OnAnswer(std::function<void(const HttpAnswer&)> report) {
    impl_->onAnswer = std::move(report);
}

int HttpServer::Bind() {
    auto& impl = *impl_;
    const std::string where = impl.limits.listen + ":" + std::to_string(impl.limits.port);
    beast::error_code ec;
    auto address = net::ip::make_address(impl.limits.listen, ec);
    if (ec) {
        tcp::resolver resolver(impl.io);
        const auto found = resolver.resolve(impl.limits.listen, "", ec);
        if (ec || found.empty()) {
            throw std::runtime_error("cannot listen on " + where + ": no such address");
        }
        address = found.begin()->endpoint().address();
    }
    const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(impl.limits.port));
    // The port for this socket alone, bound past connections still closing.
    const auto prepare = [&impl](beast::error_code& error) {
        if (const int code = platform::PrepareListenSocket(
                static_cast<std::uintptr_t>(impl.acceptor.native_handle()))) {
            error.assign(code, boost::asio::error::get_system_category());
        }
        return error;
    };
    if (!impl.acceptor.open(endpoint.protocol(), ec) && !prepare(ec) &&
        !impl.acceptor.bind(endpoint, ec) && !impl.acceptor.listen(kListenBacklog, ec)) {
        impl.workers = std::make_unique<WorkerPool>(std::max(1, impl.limits.workerThreads));
        return impl.acceptor.local_endpoint().port();
    }
    beast::error_code ignored;
    Quietly(impl.acceptor.close(ignored));
    if (ec == net::error::address_in_use) {
        throw std::runtime_error(where + " is in use");
    }
    throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
}

void HttpServer::Serve() {
    auto& impl = *impl_;
    {
        const std::lock_guard lock(impl.serveMutex);
        if (impl.stopping || !impl.acceptor.is_open()) {
            return;
        }
        impl.serving = true;
    }
    impl.Accept();
    impl.Sweep();
    std::vector<std::thread> threads;
    for (int i = 1; i < impl.limits.ioThreads; ++i) {
        threads.emplace_back([&impl] { impl.io.run(); });
    }
    impl.io.run();
    for (auto& thread : threads) {
        thread.join();
    }
}

void HttpServer::Stop() {
    auto& impl = *impl_;
    {
        const std::lock_guard lock(impl.serveMutex);
        if (impl.stopping) {
            return;
        }
        impl.stopping = true;
    }
    net::post(impl.control, [&impl] {
        beast::error_code ignored;
        Quietly(impl.acceptor.close(ignored));
        impl.sweep.cancel();
    });
    if (impl.workers) {
        impl.workers->Stop();
    }
    impl.io.stop();
}

HttpStats HttpServer::Stats() const {
    const auto& c = impl_->counters;
    const auto get = [](const std::atomic<std::uint64_t>& v) {
        return v.load(std::memory_order_relaxed);
    };
    return {get(c.connectionsAccepted),
            get(c.connectionsOpen),
            get(c.connectionsRefused),
            get(c.connectionsEvicted),
            get(c.headerTimeouts),
            get(c.bodyTimeouts),
            get(c.idleClosed),
            get(c.requests),
            get(c.rateLimited),
            get(c.unauthorized),
            get(c.misdirected),
            get(c.malformed),
            get(c.tooLarge)};
}

}  // namespace vm30::forecourt
