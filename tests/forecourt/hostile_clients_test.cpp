// The service's HTTP layer against hostile clients, over raw sockets to the
// real vm30-forecourt program: slow and silent connections, event streams
// and floods never starve a client holding the token; limits are answered
// at once; a second service cannot share the port; a foreign Host, a token
// with anything after it and the details of an internal error are refused
// or kept out of the answer.
//
// CTest labels: threads
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/forecourt/ForecourtRig.h"
#include "tests/forecourt/RawClient.h"
#include "tests/forecourt/ServiceProcess.h"

namespace vm30::forecourt::test {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

double MsSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// One vm30-forecourt process on a simulated channel, with a port, a folder
// and a log of its own; `extra` goes into its [service] table.
class Service {
public:
    explicit Service(const std::string& extra = {}, int port = 0)
        : port_(port == 0 ? FreePort() : port) {
        std::ofstream(dir_ / "forecourt.toml")
            << "[service]\nport = " << port_ << "\nlog_level = \"info\"\n"
            << extra << "\n[polling]\ninterval_ms = 20\n[simulation]\npace = false\n"
            << "time_factor = 30.0\n[[channel]]\nnumber = 1\ndevice = \"simulated\"\n"
            << "dispensers = [1, 2]\n[[channel.nozzle]]\nnumber = 1\ngrade = \"A-95\"\n"
            << "prices = [52.3, 53.1]\n";
        process_ =
            std::make_unique<ServiceProcess>(dir_ / "forecourt.toml", dir_.Path().string(), Log());
    }

    [[nodiscard]] int Port() const { return port_; }
    [[nodiscard]] std::string Log() const { return dir_ / "service.log"; }
    [[nodiscard]] const TempDir& Dir() const { return dir_; }
    [[nodiscard]] ServiceProcess& Process() { return *process_; }
    [[nodiscard]] std::string Token() const {
        std::ifstream file(dir_ / "forecourt.token");
        std::string token;
        std::getline(file, token);
        return token;
    }
    // Every pump online, seen through the API with the token.
    [[nodiscard]] bool Ready() const {
        return WaitUntil(
            [&] {
                Raw raw(port_);
                const Answer answer = Call(raw, "GET", "/api/v1/pumps");
                return answer.status == 200 &&
                       answer.body.find("\"online\":false") == std::string::npos;
            },
            30s);
    }
    [[nodiscard]] std::string Request(const std::string& method, const std::string& path,
                                      const std::string& body = {}) const {
        return test::AuthorizedRequest(method, path, Token(), body);
    }
    Answer Call(Raw& raw, const std::string& method, const std::string& path,
                const std::string& body = {}) const {
        return test::Call(raw, Request(method, path, body));
    }
    [[nodiscard]] json Stats() const {
        Raw raw(port_);
        json stats = json::parse(Call(raw, "GET", "/api/v1/service-stats").body, nullptr, false);
        return stats.is_object() ? stats : json::object();
    }

private:
    TempDir dir_;
    int port_;
    std::unique_ptr<ServiceProcess> process_;
};

std::string Loopback(int n) { return "127.0.0." + std::to_string(n); }

// A POS polling one pump on a kept-alive connection, reconnecting when the
// service closes it: every answer's status and how long it took.
struct PosRun {
    std::vector<int> statuses;
    std::vector<double> ms;

    [[nodiscard]] double Worst() const {
        return ms.empty() ? 1e9 : *std::max_element(ms.begin(), ms.end());
    }
    [[nodiscard]] bool AllOk() const {
        return !statuses.empty() &&
               std::all_of(statuses.begin(), statuses.end(), [](int s) { return s == 200; });
    }
};

PosRun Poll(const Service& service, std::chrono::milliseconds duration,
            std::chrono::milliseconds every, const std::string& from = "127.0.0.1") {
    PosRun run;
    auto raw = std::make_unique<Raw>(service.Port(), from);
    const auto until = Steady::now() + duration;
    int n = 0;
    while (Steady::now() < until) {
        const auto start = Steady::now();
        // Every tenth request authorises and stops again: a command, too.
        const bool command = ++n % 10 == 0;
        Answer answer = command ? service.Call(*raw, "POST", "/api/v1/pumps/1/2/stop", "")
                                : service.Call(*raw, "GET", "/api/v1/pumps/1/1");
        if (answer.status == 0) {
            raw = std::make_unique<Raw>(service.Port(), from);
            answer = service.Call(*raw, "GET", "/api/v1/pumps/1/1");
        }
        run.ms.push_back(MsSince(start));
        // 409: the stopped pump was not delivering; the command was carried out.
        run.statuses.push_back(command && answer.status == 409 ? 200 : answer.status);
        std::this_thread::sleep_for(every);
    }
    return run;
}

// Slow headers, silent connections and event streams, all at once: the POS
// holding the token is answered throughout; the slow ones are cut at the
// header deadline and counted; a closed stream's slot is free at once.
TEST(HostileClients, SlowAndSilentConnectionsAndStreamsDoNotStarveThePos) {
    Service service;
    ASSERT_TRUE(service.Ready()) << ReadFile(service.Log());
    const int port = service.Port();

    std::vector<std::unique_ptr<Raw>> slow;
    std::vector<std::unique_ptr<Raw>> silent;
    std::vector<std::unique_ptr<Raw>> streams;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(std::make_unique<Raw>(port, Loopback(2 + i % 10)));
        slow.back()->Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    for (int i = 0; i < 100; ++i) {
        silent.push_back(std::make_unique<Raw>(port, Loopback(12 + i % 2)));
    }
    for (int i = 0; i < 40; ++i) {
        streams.push_back(std::make_unique<Raw>(port, Loopback(14)));
        streams.back()->Send(service.Request("GET", "/api/v1/events"));
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // A header line a second from each slow client.
        while (!done.load()) {
            for (auto& raw : slow) {
                raw->Send("X-Slow: 1\r\n");
            }
            std::this_thread::sleep_for(1s);
        }
    });
    const auto start = Steady::now();
    const PosRun pos = Poll(service, 7s, 20ms);
    done = true;
    trickle.join();

    EXPECT_TRUE(pos.AllOk()) << ReadFile(service.Log());
    EXPECT_LT(pos.Worst(), 1000.0);
    // Header deadline 5 s from the connection's start: all cut by now.
    int slowCut = 0;
    for (auto& raw : slow) {
        slowCut += raw->ClosedWithin(std::chrono::milliseconds(100)) ? 1 : 0;
    }
    int silentCut = 0;
    for (auto& raw : silent) {
        silentCut += raw->ClosedWithin(std::chrono::milliseconds(100)) ? 1 : 0;
    }
    EXPECT_EQ(slowCut, 300) << MsSince(start) << " ms";
    EXPECT_EQ(silentCut, 100);
    const json stats = service.Stats();
    EXPECT_GE(stats.value("header_timeouts", 0), 400) << stats.dump();

    // 32 streams at most (the default): the others were refused with 503.
    int open = 0;
    for (auto& raw : streams) {
        raw->Drain();
        open += raw->Buffered().rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(open, 32);
    // Closed streams free their slots at once.
    streams.clear();
    std::this_thread::sleep_for(100ms);
    int reopened = 0;
    for (int i = 0; i < 32; ++i) {
        streams.push_back(std::make_unique<Raw>(port, Loopback(15)));
        streams.back()->Send(service.Request("GET", "/api/v1/events"));
    }
    for (auto& raw : streams) {
        reopened += raw->Read(2s).status == 200 ? 1 : 0;
    }
    EXPECT_EQ(reopened, 32);
}

// One address opening connection after connection without a request: they
// are bounded, and a client with the token from that same address still
// gets in, in place of the oldest stranger.
TEST(HostileClients, ConnectionsPerAddressAreBoundedAndTheTokenGetsIn) {
    Service service;
    ASSERT_TRUE(service.Ready()) << ReadFile(service.Log());
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<Raw>(service.Port(), Loopback(20)));
    }
    std::this_thread::sleep_for(200ms);
    int cut = 0;
    for (auto& raw : idle) {
        cut += raw->ClosedWithin(std::chrono::milliseconds(20)) ? 1 : 0;
    }
    EXPECT_GE(cut, 36);  // 64 per address
    const PosRun pos = Poll(service, 1s, 20ms, Loopback(20));
    EXPECT_TRUE(pos.AllOk());
    EXPECT_LT(pos.Worst(), 1000.0);
    EXPECT_GE(service.Stats().value("connections_evicted", 0), 36);
}

// Four threads without the token, as fast as they can, from the POS's own
// address: they are limited; the POS is not.
TEST(HostileClients, AnAnonymousFloodDoesNotRateLimitThePos) {
    Service service;
    ASSERT_TRUE(service.Ready()) << ReadFile(service.Log());
    std::atomic<bool> done{false};
    std::atomic<int> limited{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t) {
        flood.emplace_back([&] {
            auto raw = std::make_unique<Raw>(service.Port());
            while (!done.load()) {
                raw->Send("GET /api/v1/pumps HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                const Answer answer = raw->Read(2s);
                limited += answer.status == 429 ? 1 : 0;
                if (answer.status == 0 || Raw::HeaderOf(answer.head, "Connection") == "close") {
                    raw = std::make_unique<Raw>(service.Port());
                }
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    const PosRun pos = Poll(service, 2s, 20ms);
    done = true;
    for (auto& thread : flood) {
        thread.join();
    }
    const int refused = static_cast<int>(std::count(pos.statuses.begin(), pos.statuses.end(), 429));
    EXPECT_EQ(refused, 0) << "of " << pos.statuses.size();
    EXPECT_TRUE(pos.AllOk());
    EXPECT_GT(limited.load(), 0);
}

// A second service on a port in use stops with one line; the first keeps
// serving its own data.
TEST(HostileClients, ASecondServiceCannotShareThePort) {
    Service first;
    ASSERT_TRUE(first.Ready()) << ReadFile(first.Log());
    Service second({}, first.Port());
    ASSERT_TRUE(WaitUntil([&] { return second.Process().Exited(); }, 20s))
        << ReadFile(second.Log());
    EXPECT_TRUE(WIFEXITED(second.Process().Status()));
    EXPECT_EQ(WEXITSTATUS(second.Process().Status()), 1);
    const std::string log = ReadFile(second.Log());
    const std::string line = "127.0.0.1:" + std::to_string(first.Port()) + " is in use";
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
    for (int i = 0; i < 20; ++i) {
        Raw raw(first.Port());
        EXPECT_EQ(first.Call(raw, "GET", "/api/v1/pumps/1/1").status, 200);
    }
}

struct LimitCase {
    const char* name;
    std::string request;  // after the request line's method and path
    int status;
};

// Limits are answered at once: nothing waits for a body that is not coming.
TEST(HostileClients, LimitsAreAnsweredAtOnce) {
    Service service;
    ASSERT_TRUE(service.Ready()) << ReadFile(service.Log());
    const std::string auth = "Host: 127.0.0.1\r\nAuthorization: Bearer " + service.Token() + "\r\n";
    const std::string stop = "POST /api/v1/pumps/1/1/stop HTTP/1.1\r\n" + auth;
    const LimitCase cases[] = {
        {"post_without_length", stop + "\r\n", 400},
        {"length_far_too_large", stop + "Content-Length: 1000000000\r\n\r\n", 413},
        {"negative_length", stop + "Content-Length: -1\r\n\r\n", 400},
        {"length_not_a_number", stop + "Content-Length: ten\r\n\r\n", 400},
        {"chunked_too_large",
         stop + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + std::string(0x10000, 'x'), 413},
        {"header_too_large",
         "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(20000, 'x') +
             "\r\n\r\n",
         431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw raw(service.Port());
        const auto start = Steady::now();
        raw.Send(c.request);
        const Answer answer = raw.Read(5s);
        EXPECT_EQ(answer.status, c.status) << answer.head << answer.body;
        EXPECT_LT(MsSince(start), 1000.0);
        const json body = json::parse(answer.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body["error"]["status"] == c.status) << answer.body;
        EXPECT_TRUE(raw.ClosedWithin(2s));
    }
    // A body that stops coming is cut at the body deadline (5 s) and counted.
    Raw raw(service.Port());
    raw.Send(stop + "Content-Length: 10\r\n\r\n{");
    const auto start = Steady::now();
    EXPECT_TRUE(raw.ClosedWithin(8s));
    EXPECT_GT(MsSince(start), 4000.0);
    EXPECT_GE(service.Stats().value("body_timeouts", 0), 1);
}

struct HeaderCase {
    const char* name;
    std::string host;           // the Host line's value
    std::string authorization;  // the Authorization line's value
    int status;
};

// The Host must be one of the service's names or an address; the token
// must be the whole value; every answer forbids referrers and framing.
TEST(HostileClients, HostTokenAndSecurityHeaders) {
    Service service;
    ASSERT_TRUE(service.Ready()) << ReadFile(service.Log());
    const std::string port = std::to_string(service.Port());
    const std::string bearer = "Bearer " + service.Token();
    const HeaderCase cases[] = {
        {"address_and_port", "127.0.0.1:" + port, bearer, 200},
        {"localhost", "localhost:" + port, bearer, 200},
        {"localhost_upper_case", "LOCALHOST", bearer, 200},
        {"ipv6_literal", "[::1]:" + port, bearer, 200},
        {"foreign_name", "attacker.example:" + port, bearer, 421},
        {"name_ending_in_localhost", "evil-localhost", bearer, 421},
        {"token_then_junk", "127.0.0.1", bearer + "junk", 401},
        {"token_then_word", "127.0.0.1", bearer + " x", 401},
        {"token_cut_short", "127.0.0.1", bearer.substr(0, bearer.size() - 1), 401},
        {"token_nul_junk", "127.0.0.1", bearer + std::string(1, '\0') + "junk", 400},
        {"lower_case_scheme_is_not_the_token", "127.0.0.1", "bearer " + service.Token(), 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw raw(service.Port());
        raw.Send("GET /api/v1/pumps/1/1 HTTP/1.1\r\nHost: " + c.host +
                 "\r\nAuthorization: " + c.authorization + "\r\n\r\n");
        const Answer answer = raw.Read(5s);
        EXPECT_EQ(answer.status, c.status) << answer.head << answer.body;
        EXPECT_EQ(Raw::HeaderOf(answer.head, "Referrer-Policy"), "no-referrer") << answer.head;
        EXPECT_NE(
            Raw::HeaderOf(answer.head, "Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos)
            << answer.head;
        if (c.status != 200) {
            const json body = json::parse(answer.body, nullptr, false);
            EXPECT_TRUE(body.is_object() && body["error"]["status"] == c.status) << answer.body;
        }
    }
    // Names configured replace the default one; addresses stay.
    Service named("host_names = [\"forecourt.lan\"]");
    ASSERT_TRUE(named.Ready()) << ReadFile(named.Log());
    for (const auto& [host, status] : {std::pair<std::string, int>{"forecourt.lan", 200},
                                       {"FORECOURT.LAN:" + std::to_string(named.Port()), 200},
                                       {"localhost", 421},
                                       {"127.0.0.1", 200}}) {
        Raw raw(named.Port());
        raw.Send("GET /healthz HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(raw.Read(5s).status, status) << host;
    }
    // The page, too.
    Raw page(service.Port());
    page.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const Answer answer = page.Read(5s);
    EXPECT_EQ(answer.status, 200);
    const std::string policy = Raw::HeaderOf(answer.head, "Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_EQ(Raw::HeaderOf(answer.head, "Referrer-Policy"), "no-referrer");
}

// The database locked by another program: the write fails after the busy
// timeout, and the answer says so without the file's path or SQLite's text
// (those are in the log).
TEST(HostileClients, AnInternalErrorShowsNoPathOrLibraryText) {
    Service service;
    ASSERT_TRUE(service.Ready()) << ReadFile(service.Log());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(service.Dir().Path().string().append("/forecourt.db").c_str(), &db),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    Raw raw(service.Port());
    raw.Send(service.Request("POST", "/api/v1/transactions/1/clear", ""));
    const Answer answer = raw.Read(20s);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(answer.status, 500) << answer.body;
    const json body = json::parse(answer.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body["error"]["status"] == 500) << answer.body;
    for (const std::string& secret : {service.Dir().Path().string(), std::string("forecourt.db"),
                                      std::string("locked"), std::string("database")}) {
        EXPECT_EQ(answer.body.find(secret), std::string::npos) << answer.body;
    }
    EXPECT_NE(ReadFile(service.Log()).find("locked"), std::string::npos);
}

}  // namespace
}  // namespace vm30::forecourt::test
