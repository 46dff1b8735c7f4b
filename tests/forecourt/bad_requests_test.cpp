// Requests the service must refuse: each gets the right status and a JSON
// error naming the field at fault, and nothing but the pollers' own state
// requests reaches any dispenser meanwhile.
//
// CTest labels: threads
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "dispatcher/SerialDispatcher.h"
#include "forecourt/SimulatedChannel.h"
#include "tests/forecourt/ForecourtRig.h"

namespace vm30::forecourt::test {
namespace {

// Sends a table of faulty requests to one shared service and checks the status, the JSON error and
// the field it names. A trace hook counts sent frames that are not state requests, and Check
// compares the count before and after each row, so a refused request that still commanded a
// dispenser would be noticed. This works only once the start-up commands have died down, which
// SetUpTestSuite waits for. Limits on body size, missing length and request rate are tested with
// rigs of their own, because they need other settings or leave the line idle.
constexpr std::uint8_t kStateRequest = 0x0F;

// How a row presents itself. Check turns each value into a client: Token uses the rig's own, None
// sends no header, Wrong sends a different token of the right length, and NoBearerWord sends the
// right token without the scheme word in front.
enum class Auth : std::uint8_t { Token, None, Wrong, NoBearerWord };

// One request and the refusal expected for it. The name appears in failure messages, and the body
// is not sent for a GET.
struct BadCase {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    Auth auth;
    int status;
    const char* field;  // "" when no field is named
};

// Pump 1/1 exists in the shared rig, so a refusal on these paths is due to the token or the body
// and not to the address.
constexpr const char* kAuthorize = "/api/v1/pumps/1/1/authorize";
constexpr const char* kPrices = "/api/v1/pumps/1/1/prices";
constexpr const char* kLevel = "/api/v1/pumps/1/1/price-level";

const BadCase kCases[] = {
    {"no_token", "GET", "/api/v1/pumps", "", Auth::None, 401, ""},
    {"no_token_authorize", "POST", kAuthorize, R"({"amount": 10})", Auth::None, 401, ""},
    {"wrong_token", "POST", kAuthorize, "{}", Auth::Wrong, 401, ""},
    {"token_without_bearer", "POST", kAuthorize, "{}", Auth::NoBearerWord, 401, ""},
    {"no_token_events", "GET", "/api/v1/events", "", Auth::None, 401, ""},
    {"malformed_json", "POST", kAuthorize, R"({"amount": )", Auth::Token, 400, ""},
    {"not_an_object", "POST", kAuthorize, "[100]", Auth::Token, 400, ""},
    {"amount_as_text", "POST", kAuthorize, R"({"amount": "100"})", Auth::Token, 400, "amount"},
    {"volume_as_bool", "POST", kAuthorize, R"({"volume": true})", Auth::Token, 400, "volume"},
    {"volume_zero", "POST", kAuthorize, R"({"volume": 0})", Auth::Token, 400, "volume"},
    {"volume_above_950", "POST", kAuthorize, R"({"volume": 951})", Auth::Token, 400, "volume"},
    {"volume_fraction", "POST", kAuthorize, R"({"volume": 2.5})", Auth::Token, 400, "volume"},
    {"amount_negative", "POST", kAuthorize, R"({"amount": -1})", Auth::Token, 400, "amount"},
    {"amount_above_8800", "POST", kAuthorize, R"({"amount": 8800.01})", Auth::Token, 400, "amount"},
    {"amount_below_unit", "POST", kAuthorize, R"({"amount": 0.001})", Auth::Token, 400, "amount"},
    {"amount_huge", "POST", kAuthorize, R"({"amount": 1e308})", Auth::Token, 400, "amount"},
    {"both_presets", "POST", kAuthorize, R"({"amount": 10, "volume": 1})", Auth::Token, 400,
     "amount"},
    {"unknown_field", "POST", kAuthorize, R"({"litres": 5})", Auth::Token, 400, "litres"},
    {"unknown_channel", "POST", "/api/v1/pumps/3/1/authorize", "{}", Auth::Token, 404, ""},
    {"unknown_dispenser", "POST", "/api/v1/pumps/1/9/authorize", "{}", Auth::Token, 404, ""},
    {"dispenser_zero", "POST", "/api/v1/pumps/1/0/stop", "", Auth::Token, 404, ""},
    {"channel_not_a_number", "GET", "/api/v1/pumps/x/1", "", Auth::Token, 404, ""},
    {"channel_overflowing", "POST", "/api/v1/pumps/99999999999999999999/1/stop", "", Auth::Token,
     404, ""},
    {"negative_dispenser", "GET", "/api/v1/pumps/1/-1/totals", "", Auth::Token, 404, ""},
    // 2^32 + 1: must not be cut down to pump 1/1.
    {"channel_wrapping_to_1", "POST", "/api/v1/pumps/4294967297/1/authorize", "{}", Auth::Token,
     404, ""},
    {"dispenser_wrapping_to_1", "POST", "/api/v1/pumps/1/4294967297/authorize", "{}", Auth::Token,
     404, ""},
    {"dispenser_with_sign", "POST", "/api/v1/pumps/1/+1/stop", "", Auth::Token, 404, ""},
    {"nozzle_out_of_range", "PUT", kPrices, R"({"nozzle": 7, "level": 0, "price": 50})",
     Auth::Token, 400, "nozzle"},
    {"nozzle_not_configured", "PUT", kPrices, R"({"nozzle": 3, "level": 0, "price": 50})",
     Auth::Token, 400, "nozzle"},
    {"nozzle_fraction", "PUT", kPrices, R"({"nozzle": 1.5, "level": 0, "price": 50})", Auth::Token,
     400, "nozzle"},
    {"level_out_of_range", "PUT", kPrices, R"({"nozzle": 1, "level": 2, "price": 50})", Auth::Token,
     400, "level"},
    {"price_above_limit", "PUT", kPrices, R"({"nozzle": 1, "level": 0, "price": 99.95})",
     Auth::Token, 400, "price"},
    {"price_negative", "PUT", kPrices, R"({"nozzle": 1, "level": 0, "price": -0.01})", Auth::Token,
     400, "price"},
    {"price_missing", "PUT", kPrices, R"({"nozzle": 1, "level": 0})", Auth::Token, 400, "price"},
    {"price_level_two", "PUT", kLevel, R"({"level": 2})", Auth::Token, 400, "level"},
    {"price_level_text", "PUT", kLevel, R"({"level": "1"})", Auth::Token, 400, "level"},
    {"state_unknown", "GET", "/api/v1/transactions?state=void", "", Auth::Token, 400, "state"},
    {"since_not_a_time", "GET", "/api/v1/transactions?since=yesterday", "", Auth::Token, 400,
     "since"},
    {"since_impossible_date", "GET", "/api/v1/transactions?since=2026-02-30T00:00:00Z", "",
     Auth::Token, 400, "since"},
    {"limit_zero", "GET", "/api/v1/transactions?limit=0", "", Auth::Token, 400, "limit"},
    {"limit_above_1000", "GET", "/api/v1/transactions?limit=1001", "", Auth::Token, 400, "limit"},
    {"limit_text", "GET", "/api/v1/transactions?limit=ten", "", Auth::Token, 400, "limit"},
    {"unknown_parameter", "GET", "/api/v1/transactions?page=2", "", Auth::Token, 400, "page"},
    {"clear_not_a_number", "POST", "/api/v1/transactions/abc/clear", "", Auth::Token, 404, ""},
    {"clear_unknown", "POST", "/api/v1/transactions/12345/clear", "", Auth::Token, 404, ""},
    {"unknown_endpoint", "GET", "/api/v1/nozzles", "", Auth::Token, 404, ""},
    {"prepaid_without_amount", "POST", kAuthorize, R"({"volume": 5, "prepaid": true})", Auth::Token,
     400, "amount"},
    {"prepaid_not_a_flag", "POST", kAuthorize, R"({"amount": 5, "prepaid": 1})", Auth::Token, 400,
     "prepaid"},
    {"sales_state_unknown", "GET", "/api/v1/sales?state=payable,void", "", Auth::Token, 400,
     "state"},
    {"sales_dispenser_alone", "GET", "/api/v1/sales?dispenser=1", "", Auth::Token, 400,
     "dispenser"},
    {"sales_channel_21", "GET", "/api/v1/sales?channel=21", "", Auth::Token, 400, "channel"},
    {"sales_from_not_a_time", "GET", "/api/v1/sales?from=today", "", Auth::Token, 400, "from"},
    {"sales_cursor_text", "GET", "/api/v1/sales?cursor=next", "", Auth::Token, 400, "cursor"},
    {"sales_unknown_parameter", "GET", "/api/v1/sales?pump=1", "", Auth::Token, 400, "pump"},
    {"sale_not_a_number", "GET", "/api/v1/sales/abc", "", Auth::Token, 404, ""},
    {"sale_unknown", "GET", "/api/v1/sales/12345", "", Auth::Token, 404, ""},
    {"lock_without_till", "POST", "/api/v1/sales/1/lock", "{}", Auth::Token, 400, "pos"},
    {"lock_till_not_text", "POST", "/api/v1/sales/1/lock", R"({"pos": 2})", Auth::Token, 400,
     "pos"},
    {"lock_till_too_long", "POST", "/api/v1/sales/1/lock",
     R"({"pos": "ttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt"})", Auth::Token,
     400, "pos"},
    {"lock_payment_ref", "POST", "/api/v1/sales/1/lock", R"({"pos": "a", "payment_ref": "r"})",
     Auth::Token, 400, "payment_ref"},
    {"pay_unknown_field", "POST", "/api/v1/sales/1/pay", R"({"pos": "a", "tip": 1})", Auth::Token,
     400, "tip"},
    {"pay_unknown_sale", "POST", "/api/v1/sales/12345/pay", R"({"pos": "a"})", Auth::Token, 404,
     ""},
    {"grade_unknown", "PUT", "/api/v1/grades/9/prices", R"({"prices": [1]})", Auth::Token, 404, ""},
    {"grade_prices_empty", "PUT", "/api/v1/grades/1/prices", R"({"prices": []})", Auth::Token, 400,
     "prices"},
    {"grade_price_above_limit", "PUT", "/api/v1/grades/1/prices", R"({"prices": [100, 1]})",
     Auth::Token, 400, "prices"},
    {"grade_three_prices", "PUT", "/api/v1/grades/1/prices", R"({"prices": [1, 2, 3]})",
     Auth::Token, 400, "prices"},
    {"shift_unknown", "GET", "/api/v1/shifts/12345", "", Auth::Token, 404, ""},
};

// One service for the whole table.
class BadRequestTest : public ::testing::Test {
protected:
    // The hook is handed over with the constructor so that it is in place for the prices sent at
    // start-up; the last check here depends on having seen them.
    static void SetUpTestSuite() {
        rig_ = new ForecourtRig(SimulatedConfig(2, 2), [](Forecourt& forecourt) {
            forecourt.SetTraceHook([](const station::TraceEvent& event) {
                // Only sent frames count, and the third byte tells a state request from a command.
                // The length is tested first so that a shorter frame is never read past its end.
                if (event.direction == station::TraceDirection::Sent && event.count > 2 &&
                    event.bytes[2] != kStateRequest) {
                    commands_.fetch_add(1);
                }
            });
        });
        ASSERT_TRUE(rig_->WaitAllOnline());
        // The prices every pump is given when it first answers.
        ASSERT_TRUE(WaitUntil([] {
            const auto before = commands_.load();
            std::this_thread::sleep_for(200ms);
            return commands_.load() == before;
        }));
        // The hook sees command frames: the prices went out through it.
        ASSERT_GT(commands_.load(), 0);
    }
    // The rig is held by a plain pointer, so it must be deleted here; this also ends the service
    // before static objects are destroyed at exit.
    static void TearDownTestSuite() {
        delete rig_;
        rig_ = nullptr;
    }

    // Kept apart from the loop because a fatal check returns from the function it is in: a row
    // that fails ends only its own Check, and the next row still runs.
    static void Check(const BadCase& c);

    static ForecourtRig* rig_;
    // Atomic because the hook adds to it while the test's thread reads it.
    static std::atomic<int> commands_;
};

ForecourtRig* BadRequestTest::rig_ = nullptr;
std::atomic<int> BadRequestTest::commands_{0};

// Any method other than GET and PUT is sent as a POST, so a row with a new method needs a branch
// here.
httplib::Result Send(httplib::Client& client, const BadCase& c) {
    const std::string method = c.method;
    if (method == "GET") {
        return client.Get(c.path);
    }
    if (method == "PUT") {
        return client.Put(c.path, c.body, "application/json");
    }
    return client.Post(c.path, c.body, "application/json");
}

// A key that could not be stored as given (a space, a control character,
// past 255 characters) is refused before the request acts.
TEST_F(BadRequestTest, AnUnusableIdempotencyKeyIsRefused) {
    for (const std::string& key : {std::string("two words"), std::string(256, 'k')}) {
        SCOPED_TRACE(key.substr(0, 20));
        const int commandsBefore = commands_.load();
        auto client = rig_->Client(true);
        const auto result =
            client->Post(kAuthorize, {{"Idempotency-Key", key}}, "{}", "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400) << result->body;
        EXPECT_EQ(json::parse(result->body)["error"].value("field", ""), "Idempotency-Key");
        EXPECT_EQ(commands_.load(), commandsBefore);
    }
}

TEST_F(BadRequestTest, EachIsRefusedWithItsStatusAndNothingReachesADispenser) {
    for (const BadCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Check(c);
    }
}

// Takes the frame count first, sends the row with the credentials it asks for, then checks the
// answer and finally that the line stayed quiet. Only Auth::Token gets a client with the token;
// the other kinds start from a bare one.
void BadRequestTest::Check(const BadCase& c) {
    const int commandsBefore = commands_.load();
    auto client = rig_->Client(c.auth == Auth::Token);
    if (c.auth == Auth::Wrong) {
        // As long as the real token, so the refusal cannot come from the length alone.
        client->set_bearer_token_auth(std::string(rig_->Token().size(), 'f').c_str());
    } else if (c.auth == Auth::NoBearerWord) {
        client->set_default_headers({{"Authorization", rig_->Token()}});
    }
    const httplib::Result result = Send(*client, c);
    // Without an answer there is no response to look into, so the check must be fatal before the
    // result is dereferenced.
    ASSERT_TRUE(result) << "no answer";
    EXPECT_EQ(result->status, c.status) << result->body;
    // With exceptions turned off, text that is not JSON gives a discarded value, which is_object()
    // rejects, and the failure can still print the body.
    const json body = json::parse(result->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << result->body;
    EXPECT_EQ(body["error"]["status"], c.status);
    EXPECT_FALSE(body["error"]["message"].get<std::string>().empty());
    // Where no field is at fault the key must be absent, not present with an empty value.
    if (std::string(c.field).empty()) {
        EXPECT_FALSE(body["error"].contains("field")) << result->body;
    } else {
        EXPECT_EQ(body["error"].value("field", ""), c.field) << result->body;
    }
    // A 401 has to name the expected scheme. The token must not be echoed either, which matters
    // most for the row that sends the real one without the scheme word.
    if (c.status == 401) {
        EXPECT_EQ(result->get_header_value("WWW-Authenticate"), "Bearer");
        EXPECT_EQ(result->body.find(rig_->Token()), std::string::npos);
    }
    // Equality is enough: the pollers' state requests are not counted, and no other commands are
    // due while the pumps are idle.
    EXPECT_EQ(commands_.load(), commandsBefore) << "a command frame went out";
    // The simulator is asked as well: after every row, all four dispensers must still be in state
    // 0, not just the one addressed.
    for (int channel = 1; channel <= 2; ++channel) {
        for (int dispenser = 1; dispenser <= 2; ++dispenser) {
            EXPECT_EQ(rig_->Service().Simulation(channel)->Pump(dispenser)->state, 0);
        }
    }
}

TEST(BadRequestLimits, AnOversizedBodyIsRefusedUnread) {
    Config config = SimulatedConfig(1, 1);
    config.service.maxBodyBytes = 1024;
    ForecourtRig rig(config);
    // Over 4096 bytes against a limit of 1024. The extra field would earn a 400 if the body were
    // parsed, so the 413 shows that the size was judged first.
    const std::string big = R"({"amount": 10, "pad": ")" + std::string(4096, 'x') + "\"}";
    const Reply reply = ForecourtRig::Of(
        rig.Client()->Post("/api/v1/pumps/1/1/authorize", big, "application/json"));
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body["error"]["status"], 413);
    EXPECT_EQ(rig.Service().Simulation(1)->Pump(1)->state, 0);
}

// curl -X POST without -d gives no Content-Length; the library then waits
// for the body until its read timeout (10 s) and refuses the request. The
// answer must say what was missing.
TEST(BadRequestLimits, APostThatGivesNoLengthIsToldWhatIsMissing) {
    ForecourtRig rig(SimulatedConfig(1, 1));
    ASSERT_TRUE(rig.WaitAllOnline());
    // A plain socket is used because an HTTP client library would add the missing length header by
    // itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(rig.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Longer than the server's 10 s read timeout, so its answer arrives first, yet finite, so that
    // a silent server fails the test and does not hang it.
    const timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The blank line ends the headers and nothing follows. "Connection: close" makes the server
    // end the connection after its answer, and the read loop below relies on that to finish.
    const std::string request =
        "POST /api/v1/emergency-stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Authorization: Bearer " +
        rig.Token() + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    // Zero means the server has closed and a negative value an error or the 30 s timeout; both end
    // the loop with whatever has arrived.
    for (ssize_t n = 0; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));  // until the server closes
    }
    ::close(fd);
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    ASSERT_EQ(answer.rfind("HTTP/1.1 400", 0), 0U) << answer;
    const json body = json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer;
    EXPECT_EQ(body["error"]["status"], 400);
    // The message must contain the very header the caller has to add.
    EXPECT_NE(body["error"]["message"].get<std::string>().find("Content-Length: 0"),
              std::string::npos)
        << answer;
}

// Of ten quick requests, five use up the burst and one more may be served if a second passes
// meanwhile, which leaves at least four refused. The bounds hold as long as the loop takes less
// than two seconds.
TEST(BadRequestLimits, RequestsBeyondTheRateAreRefused) {
    Config config = SimulatedConfig(1, 1);
    config.service.rateLimitPerSecond = 1;
    config.service.rateBurst = 5;
    ForecourtRig rig(config);
    int refused = 0;
    int served = 0;
    for (int i = 0; i < 10; ++i) {
        const Reply reply = rig.Get("/api/v1/pumps");
        (reply.status == 429 ? refused : served) += 1;
        if (reply.status == 429) {
            EXPECT_EQ(reply.body["error"]["status"], 429);
        }
    }
    EXPECT_LE(served, 6);  // the burst, and at most one more token came back
    EXPECT_GE(refused, 4);
}

}  // namespace
}  // namespace vm30::forecourt::test
