// The forecourt service's HTTP layer, measured on the real program:
//
//   hostile      300 slow-header connections, 200 idle kept-alive ones,
//                100 event-stream subscribers and an anonymous flood, all
//                at once, while a POS holding the token polls one pump and
//                authorises: its answers, their latency, and the polling
//                rate of the lines, quiet against under that load
//   throughput   GET /api/v1/pumps/1/1 and GET /api/v1/pumps with 50
//                closed-loop clients, against a trivial Beast server of the
//                same threads serving the same bodies
//
//   vm30_bench_http [hostile|throughput|all] [--seconds N]
#define BOOST_BEAST_USE_STD_STRING_VIEW

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/forecourt/ForecourtRig.h"
#include "tests/forecourt/RawClient.h"
#include "tests/forecourt/ServiceProcess.h"

namespace vm30::forecourt::bench {
namespace {

using test::Answer;
using test::json;
using test::Raw;
using test::Steady;
using test::WaitUntil;
using namespace std::chrono_literals;

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr int kIoThreads = 2;  // the service's default
constexpr int kClients = 50;

double gSeconds = 10.0;

std::chrono::milliseconds Window() {
    return std::chrono::milliseconds(static_cast<long long>(gSeconds * 1000.0));
}

std::string Loopback(int n) { return "127.0.0." + std::to_string(n); }

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

// The program with its own folder; `extra` goes into [service].
class Service {
public:
    Service(const std::string& extra, bool pace) : port_(test::FreePort()) {
        std::ofstream(dir_ / "forecourt.toml")
            << "[service]\nport = " << port_ << "\nlog_level = \"warn\"\n"
            << extra
            << "\n[polling]\ninterval_ms = 0\n[simulation]\npace = " << (pace ? "true" : "false")
            << "\n"
            << "[[channel]]\nnumber = 1\ndevice = \"simulated\"\ndispensers = [1, 2, 3, 4]\n"
            << "[[channel.nozzle]]\nnumber = 1\ngrade = \"A-95\"\nprices = [52.3, 53.1]\n"
            << "[[channel.nozzle]]\nnumber = 2\ngrade = \"A-92\"\nprices = [48.9, 49.5]\n"
            << "[[channel]]\nnumber = 2\ndevice = \"simulated\"\ndispensers = [1, 2, 3, 4]\n"
            << "[[channel.nozzle]]\nnumber = 1\ngrade = \"A-95\"\nprices = [52.3, 53.1]\n"
            << "[[channel.nozzle]]\nnumber = 2\ngrade = \"A-92\"\nprices = [48.9, 49.5]\n";
        process_ = std::make_unique<test::ServiceProcess>(dir_ / "forecourt.toml",
                                                          dir_.Path().string(), dir_ / "log");
        WaitUntil(
            [&] {
                Raw raw(port_);
                const Answer answer = Call(raw, "GET", "/api/v1/pumps");
                return answer.status == 200 &&
                       answer.body.find("\"online\":false") == std::string::npos;
            },
            30s);
    }
    [[nodiscard]] int Port() const { return port_; }
    [[nodiscard]] std::string Token() const {
        std::ifstream file(dir_ / "forecourt.token");
        std::string token;
        std::getline(file, token);
        return token;
    }
    [[nodiscard]] std::string Request(const std::string& method, const std::string& path,
                                      const std::string& body = {}) const {
        return test::AuthorizedRequest(method, path, Token(), body);
    }
    Answer Call(Raw& raw, const std::string& method, const std::string& path,
                const std::string& body = {}) const {
        return test::Call(raw, Request(method, path, body));
    }
    [[nodiscard]] json Get(const std::string& path) const {
        Raw raw(port_);
        const json value = json::parse(Call(raw, "GET", path).body, nullptr, false);
        return value.is_object() ? value : json::object();
    }
    [[nodiscard]] std::uint64_t Polls() const {
        std::uint64_t polls = 0;
        for (const auto& channel : Get("/api/v1/line-stats").value("channels", json::array())) {
            polls += channel.value("polls", std::uint64_t{0});
        }
        return polls;
    }

private:
    test::TempDir dir_;
    int port_;
    std::unique_ptr<test::ServiceProcess> process_;
};

struct PosResult {
    int sent = 0;
    int answered = 0;
    int failed = 0;                 // answered, but not as expected
    std::vector<double> ms;         // the polls
    std::vector<double> commandMs;  // the authorisations: a dispenser exchange each
};

// Polls pump 1/1 every 50 ms on a kept-alive connection; every 40th
// request authorises pump 1/2 (409 while it still delivers is an answer).
PosResult RunPos(const Service& service, std::chrono::milliseconds duration) {
    PosResult result;
    auto raw = std::make_unique<Raw>(service.Port());
    const auto until = Steady::now() + duration;
    while (Steady::now() < until) {
        const bool authorise = ++result.sent % 40 == 0;
        const auto start = Steady::now();
        Answer answer = authorise ? service.Call(*raw, "POST", "/api/v1/pumps/1/2/authorize",
                                                 R"({"amount": 1})")
                                  : service.Call(*raw, "GET", "/api/v1/pumps/1/1");
        if (answer.status == 0) {
            // The service closed a kept-alive connection: a client reconnects.
            raw = std::make_unique<Raw>(service.Port());
            answer = authorise ? service.Call(*raw, "POST", "/api/v1/pumps/1/2/authorize",
                                              R"({"amount": 1})")
                               : service.Call(*raw, "GET", "/api/v1/pumps/1/1");
        }
        (authorise ? result.commandMs : result.ms)
            .push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
        if (answer.status != 0) {
            ++result.answered;
        }
        if (answer.status != 200 && !(authorise && answer.status == 409)) {
            ++result.failed;
        }
        std::this_thread::sleep_for(50ms);
    }
    return result;
}

void Hostile() {
    const Service service("max_event_streams = 128", true);
    const int port = service.Port();
    std::printf("hostile: %.0f s quiet, then %.0f s under load\n", gSeconds, gSeconds);

    std::uint64_t polls0 = service.Polls();
    auto t0 = Steady::now();
    const PosResult quiet = RunPos(service, Window());
    const double quietRate = static_cast<double>(service.Polls() - polls0) /
                             std::chrono::duration<double>(Steady::now() - t0).count();

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> flooded{0};
    std::vector<std::thread> load;
    // 300 slow headers, a line every 3 s each; a connection cut is opened again.
    load.emplace_back([&] {
        std::vector<std::unique_ptr<Raw>> slow(300);
        auto last = Steady::now() - 10s;
        while (!done.load()) {
            const bool line = Steady::now() - last > 3s;
            for (std::size_t i = 0; i < slow.size(); ++i) {
                auto& raw = slow[i];
                if (!raw || raw->ClosedWithin(0ms)) {
                    raw = std::make_unique<Raw>(port, Loopback(2 + static_cast<int>(i % 10)));
                    raw->Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
                } else if (line) {
                    raw->Send("X-Slow: 1\r\n");
                }
            }
            if (line) {
                last = Steady::now();
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    // 200 kept-alive connections, idle after one request.
    load.emplace_back([&] {
        std::vector<std::unique_ptr<Raw>> idle(200);
        while (!done.load()) {
            for (std::size_t i = 0; i < idle.size(); ++i) {
                auto& raw = idle[i];
                if (!raw || raw->ClosedWithin(0ms)) {
                    raw = std::make_unique<Raw>(port, Loopback(30 + static_cast<int>(i % 10)));
                    raw->Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                    raw->Read(1s);
                }
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    // 100 event streams, read as they come.
    load.emplace_back([&] {
        std::vector<std::unique_ptr<Raw>> streams(100);
        while (!done.load()) {
            for (std::size_t i = 0; i < streams.size(); ++i) {
                auto& raw = streams[i];
                if (!raw || raw->ClosedWithin(0ms)) {
                    raw = std::make_unique<Raw>(port, Loopback(50 + static_cast<int>(i % 2)));
                    raw->Send(service.Request("GET", "/api/v1/events"));
                }
                raw->Drain();
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    // The anonymous flood: four clients as fast as they can.
    for (int t = 0; t < 4; ++t) {
        load.emplace_back([&, t] {
            auto raw = std::make_unique<Raw>(port, Loopback(60 + t));
            while (!done.load()) {
                raw->Send("GET /api/v1/pumps HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                const Answer answer = raw->Read(2s);
                flooded.fetch_add(1);
                if (answer.status == 0 || Raw::HeaderOf(answer.head, "Connection") == "close") {
                    raw = std::make_unique<Raw>(port, Loopback(60 + t));
                }
            }
        });
    }
    std::this_thread::sleep_for(2s);  // every connection open
    polls0 = service.Polls();
    t0 = Steady::now();
    const PosResult loaded = RunPos(service, Window());
    const double loadedRate = static_cast<double>(service.Polls() - polls0) /
                              std::chrono::duration<double>(Steady::now() - t0).count();
    const json stats = service.Get("/api/v1/service-stats");
    done = true;
    for (auto& thread : load) {
        thread.join();
    }
    const auto show = [](const char* name, const PosResult& r) {
        std::printf(
            "  %-6s POS requests %d, answered %d, not as expected %d; polls p50 %.2f ms, "
            "p99 %.2f ms, max %.2f ms; authorisations %zu, max %.1f ms\n",
            name, r.sent, r.answered, r.failed, Percentile(r.ms, 0.5), Percentile(r.ms, 0.99),
            Percentile(r.ms, 1.0), r.commandMs.size(), Percentile(r.commandMs, 1.0));
    };
    show("quiet", quiet);
    show("loaded", loaded);
    std::printf("  polling %.1f polls/s quiet, %.1f under load (%+.2f %%)\n", quietRate, loadedRate,
                100.0 * (loadedRate - quietRate) / quietRate);
    std::printf("  flood requests %llu; service-stats %s\n",
                static_cast<unsigned long long>(flooded.load()), stats.dump().c_str());
}

// A trivial asynchronous Beast server: the same library and threads, fixed
// bodies by path, nothing else.
class Trivial {
public:
    explicit Trivial(std::map<std::string, std::string> bodies)
        : bodies_(std::move(bodies)),
          acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        Accept();
        for (int i = 0; i < kIoThreads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~Trivial() {
        io_.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    Trivial(const Trivial&) = delete;
    Trivial& operator=(const Trivial&) = delete;
    Trivial(Trivial&&) = delete;
    Trivial& operator=(Trivial&&) = delete;

    [[nodiscard]] int Port() const { return acceptor_.local_endpoint().port(); }

private:
    struct Connection : std::enable_shared_from_this<Connection> {
        Connection(tcp::socket socket, const std::map<std::string, std::string>& served)
            : stream(std::move(socket)), bodies(served) {}
        void Read() {
            request = {};
            http::async_read(stream, buffer, request,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (!ec) {
                                     self->Write();
                                 }
                             });
        }
        void Write() {
            response = {};
            response.version(11);
            const auto it = bodies.find(std::string(request.target()));
            response.result(it == bodies.end() ? http::status::not_found : http::status::ok);
            response.set(http::field::content_type, "application/json; charset=utf-8");
            response.body() = it == bodies.end() ? std::string() : it->second;
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            http::async_write(stream, response,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (!ec) {
                                      self->Read();
                                  }
                              });
        }
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::response<http::string_body> response;
        const std::map<std::string, std::string>& bodies;
    };

    void Accept() {
        acceptor_.async_accept(
            net::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
                if (!ec) {
                    socket.set_option(tcp::no_delay(true));
                    std::make_shared<Connection>(std::move(socket), bodies_)->Read();
                }
                Accept();
            });
    }

    std::map<std::string, std::string> bodies_;
    net::io_context io_{kIoThreads};
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

struct Throughput {
    double perSecond = 0;
    double p99 = 0;
    std::uint64_t failed = 0;
};

// kClients closed-loop clients on kept-alive connections for the window.
Throughput ClosedLoop(int port, const std::string& request) {
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> answers{0};
    std::atomic<std::uint64_t> failed{0};
    std::mutex mutex;
    std::vector<double> samples;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            Raw raw(port);
            std::vector<double> mine;
            std::uint64_t n = 0;
            while (!done.load(std::memory_order_relaxed)) {
                const auto start = Steady::now();
                raw.Send(request);
                const Answer answer = raw.Read(5s);
                if (answer.status != 200) {
                    failed.fetch_add(1);
                    break;
                }
                if (++n % 16 == 0) {
                    mine.push_back(
                        std::chrono::duration<double, std::milli>(Steady::now() - start).count());
                }
                answers.fetch_add(1, std::memory_order_relaxed);
            }
            const std::lock_guard lock(mutex);
            samples.insert(samples.end(), mine.begin(), mine.end());
        });
    }
    std::this_thread::sleep_for(500ms);  // warm
    const auto before = answers.load();
    const auto start = Steady::now();
    std::this_thread::sleep_for(Window());
    const auto counted = answers.load() - before;
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    done = true;
    for (auto& client : clients) {
        client.join();
    }
    return {static_cast<double>(counted) / seconds, Percentile(samples, 0.99), failed.load()};
}

void ThroughputAgainstTrivial() {
    const Service service("rate_limit_per_second = 1000000.0\nrate_burst = 1000000.0", false);
    const std::string one = "/api/v1/pumps/1/1";
    const std::string list = "/api/v1/pumps";
    Raw raw(service.Port());
    const std::map<std::string, std::string> bodies = {{one, service.Call(raw, "GET", one).body},
                                                       {list, service.Call(raw, "GET", list).body}};
    const Trivial trivial(bodies);
    std::printf("throughput: %d closed-loop clients, %.0f s each, %d network threads\n", kClients,
                gSeconds, kIoThreads);
    for (const auto& path : {one, list}) {
        const Throughput ours = ClosedLoop(service.Port(), service.Request("GET", path));
        const Throughput base =
            ClosedLoop(trivial.Port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::printf(
            "  GET %-18s service %8.0f/s (p99 %.2f ms, failed %llu)  trivial %8.0f/s "
            "(p99 %.2f ms)  ratio %.2f\n",
            path.c_str(), ours.perSecond, ours.p99, static_cast<unsigned long long>(ours.failed),
            base.perSecond, base.p99, ours.perSecond / base.perSecond);
    }
}

}  // namespace
}  // namespace vm30::forecourt::bench

int main(int argc, char** argv) {
    std::string mode = "all";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            vm30::forecourt::bench::gSeconds = std::strtod(argv[++i], nullptr);
        } else if (arg == "hostile" || arg == "throughput" || arg == "all") {
            mode = arg;
        } else {
            std::fprintf(stderr, "usage: vm30_bench_http [hostile|throughput|all] [--seconds N]\n");
            return 2;
        }
    }
    if (mode != "throughput") {
        vm30::forecourt::bench::Hostile();
    }
    if (mode != "hostile") {
        vm30::forecourt::bench::ThroughputAgainstTrivial();
    }
    return 0;
}
