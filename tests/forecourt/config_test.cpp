// The configuration file and the token file: a usable file is read as
// written, every mistake is one line naming the place, and the token file
// is private to its owner.
//
// CTest labels: threads
#include "forecourt/Config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "dispatcher/SerialDispatcher.h"
#include "forecourt/Token.h"
#include "tests/forecourt/ForecourtRig.h"

namespace vm30::forecourt::test {
namespace {

// Feeds TOML text to ParseConfig and checks the values that come out, or the one-line error that a
// mistake gives. The texts are built around this valid channel, with ChannelWith adding settings
// to it, and the mistakes run as a parameterised suite with one test for each ConfigCase. Line
// settings are followed further, through a running service to the dispatcher's options. The token
// tests work on files in temporary directories and cover creation, permissions and comparison.
constexpr const char* kChannel = R"(
[[channel]]
number = 3
device = "/dev/ttyUSB0"
config_byte = 0x49
dispensers = [1, 7]
[[channel.nozzle]]
number = 2
grade = "A-95"
prices = [52.3, 53.1]
)";

// kChannel with more settings of the channel itself (ahead of its nozzles).
std::string ChannelWith(const std::string& settings) {
    std::string text = kChannel;
    const std::string after = "dispensers = [1, 7]\n";
    // The settings go between the dispensers line and the nozzle header, since in TOML a key after
    // that header would belong to the nozzle. They must end with a newline, and the searched line
    // must stay spelled as in kChannel.
    text.insert(text.find(after) + after.size(), settings);
    return text;
}

TEST(ConfigTest, AFileIsReadAsWritten) {
    const Config config = ParseConfig(std::string("[service]\nport = 9000\nlisten = \"0.0.0.0\"\n"
                                                  "[polling]\ninterval_ms = 50\n") +
                                          kChannel,
                                      "test.toml");
    EXPECT_EQ(config.service.port, 9000);
    EXPECT_EQ(config.service.listen, "0.0.0.0");
    EXPECT_EQ(config.polling.intervalMs, 50);
    ASSERT_EQ(config.channels.size(), 1U);
    EXPECT_EQ(config.channels[0].device, "/dev/ttyUSB0");
    EXPECT_EQ(config.channels[0].dispensers, (std::vector<int>{1, 7}));
    // Nozzle() looks up by number, not by position: this nozzle is number 2 although it is the
    // only one.
    EXPECT_DOUBLE_EQ(config.channels[0].Nozzle(2)->prices[1], 53.1);
    EXPECT_TRUE(config.HasPump(3, 7));
    // Dispensers are a list of addresses, so [1, 7] does not take in the numbers between.
    EXPECT_FALSE(config.HasPump(3, 2));
}

// The line settings a person gives reach the dispatcher's channel as
// written, and a channel that says nothing keeps the dispatcher's defaults.
TEST(ConfigTest, ReplyAddressAndEchoReachTheDispatcher) {
    const Config parsed =
        ParseConfig(ChannelWith("reply_address = false\necho = \"off\"\n"), "test.toml");
    EXPECT_FALSE(parsed.channels[0].replyAddress);
    EXPECT_EQ(parsed.channels[0].echo, station::EchoMode::Off);
    EXPECT_EQ(ParseConfig(ChannelWith("echo = \"on\"\n"), "t").channels[0].echo,
              station::EchoMode::On);

    // Three channels cover three cases: the first changes both settings, the second only the echo,
    // the third neither. Comparing them shows that a setting neither leaks to a neighbour nor
    // disturbs the other one.
    Config config = SimulatedConfig(3, 1);
    config.channels[0].replyAddress = false;
    config.channels[0].echo = station::EchoMode::Off;
    config.channels[1].echo = station::EchoMode::On;
    ForecourtRig service(config);
    const station::LineOptions first = service.Service().LineOptionsOf(1);
    EXPECT_FALSE(first.replyAddress);
    EXPECT_EQ(first.echo, station::EchoMode::Off);
    const station::LineOptions second = service.Service().LineOptionsOf(2);
    EXPECT_TRUE(second.replyAddress);
    EXPECT_EQ(second.echo, station::EchoMode::On);
    const station::LineOptions third = service.Service().LineOptionsOf(3);
    EXPECT_TRUE(third.replyAddress);
    EXPECT_EQ(third.echo, station::EchoMode::Auto);
    // The other options are still the channel's own.
    EXPECT_EQ(first.retries, 1);
    EXPECT_EQ(first.responseTimeout, std::chrono::milliseconds(150));
}

TEST(ConfigTest, TheEmbeddedForecourtIsTwoChannelsOfFourPricedDispensers) {
    const Config config = EmbeddedForecourt();
    ASSERT_EQ(config.channels.size(), 2U);
    for (const auto& channel : config.channels) {
        EXPECT_TRUE(channel.Simulated());
        EXPECT_EQ(channel.dispensers.size(), 4U);
        // at() throws if a channel has no nozzle, so that would fail the test and not read past
        // the end.
        EXPECT_GT(channel.nozzles.at(0).prices[0], 0.0);
    }
    // Listens on loopback only, so a service started without a file is not reachable from other
    // machines.
    EXPECT_EQ(config.service.listen, "127.0.0.1");
    EXPECT_EQ(config.service.port, 8030);
}

// The annotated example the docs point to is a file the service starts with.
TEST(ConfigTest, TheShippedExampleLoads) {
    // Three steps up from this source file: tests/forecourt, then tests, then the root of the
    // tree. The path is fixed when the test is compiled, so the source tree must still be in place
    // when it runs.
    const std::filesystem::path source =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    const Config config = LoadConfig((source / "forecourt/forecourt.example.toml").string());
    ASSERT_EQ(config.channels.size(), 2U);
    EXPECT_EQ(config.channels[0].device, "/dev/ttyUSB0");
    EXPECT_TRUE(config.channels[1].Simulated());
    EXPECT_DOUBLE_EQ(config.channels[1].Nozzle(1)->prices[1], 61.00);  // one value: both levels
    EXPECT_TRUE(config.HasPump(1, 4));
    EXPECT_EQ(config.service.listen, "127.0.0.1");
}

// The metrics listener's address as written: IPv6 in brackets, a name, port 0.
TEST(ConfigTest, TheMetricsListenerIsHostAndPort) {
    struct Case {
        const char* listen;
        const char* host;
        int port;
    };
    const Case cases[] = {{"127.0.0.1:9108", "127.0.0.1", 9108},
                          {"[::1]:9108", "::1", 9108},
                          {"localhost:0", "localhost", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        const Config config = ParseConfig(
            std::string("[metrics]\nlisten = \"") + c.listen + "\"\n" + kChannel, "test.toml");
        EXPECT_TRUE(config.metrics.Separate());
        EXPECT_EQ(config.metrics.listen, c.host);
        EXPECT_EQ(config.metrics.port, c.port);
        EXPECT_TRUE(config.metrics.tokenFile.empty());
    }
    EXPECT_FALSE(ParseConfig(kChannel, "test.toml").metrics.Separate());
}

constexpr const char* kGrades = R"(
[[grade]]
id = 1
name = "A-95"
code = "95"
prices = [52.3, 53.1]
[[grade]]
id = 7
name = "DT"
prices = [61.0]
)";

// A channel whose nozzles refer to the grades above (or to `grade`).
std::string GradedChannel(const std::string& grade = "7", const std::string& extra = "") {
    return "[[channel]]\nnumber = 1\ndevice = \"x\"\ndispensers = [1, 2]\n" + extra +
           "[[channel.nozzle]]\nnumber = 1\ngrade = 1\n[[channel.nozzle]]\nnumber = 2\n"
           "grade = " +
           grade + "\n";
}

TEST(ConfigTest, NozzlesSellTheirGradesAtTheGradesPrices) {
    const Config config = ParseConfig(std::string("[service]\ncurrency = \"EUR\"\n") + kGrades +
                                          GradedChannel("7", "names = [\"A\", \"B\"]\n"),
                                      "test.toml");
    ASSERT_EQ(config.grades.size(), 2U);
    EXPECT_EQ(config.grades[1].code, "7");  // no code: the id
    EXPECT_DOUBLE_EQ(config.grades[1].prices[1], 61.0);
    const NozzleConfig* nozzle = config.channels[0].Nozzle(2);
    EXPECT_EQ(nozzle->gradeId, 7);
    EXPECT_EQ(nozzle->grade, "DT");
    EXPECT_DOUBLE_EQ(nozzle->prices[0], 61.0);
    EXPECT_EQ(config.service.currency, "EUR");
    EXPECT_EQ(config.channels[0].PumpName(2), "B");
    EXPECT_EQ(EmbeddedForecourt().channels[0].PumpName(3), "1/3");
    EXPECT_EQ(EmbeddedForecourt().grades.size(), 2U);
}

// One faulty text and a part of the message it must give. The text is a std::string because
// several rows are put together from pieces.
struct ConfigCase {
    const char* name;
    std::string text;
    const char* where;  // expected in the message
};

// gtest prints a parameter with this operator; without it a failure would show the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const ConfigCase& c) { return out << c.name; }

class ConfigErrorTest : public ::testing::TestWithParam<ConfigCase> {};

// FAIL returns from the test, so a text that is accepted cannot pass. Only std::runtime_error is
// caught: any other exception leaves the body and is reported by gtest as a failure.
TEST_P(ConfigErrorTest, IsOneLineNamingThePlace) {
    try {
        ParseConfig(GetParam().text, "bad.toml");
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.find('\n'), std::string::npos);
        EXPECT_NE(message.find("bad.toml"), std::string::npos) << message;
        EXPECT_NE(message.find(GetParam().where), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigErrorTest,
    ::testing::Values(
        ConfigCase{"not_toml", "[service\n", "line 1"},
        ConfigCase{"no_channel", "[service]\nport = 1\n", "channel"},
        ConfigCase{"unknown_key", std::string("[service]\nprot = 1\n") + kChannel, "service.prot"},
        ConfigCase{"port_range", std::string("[service]\nport = 70000\n") + kChannel,
                   "service.port"},
        ConfigCase{"port_text", std::string("[service]\nport = \"80\"\n") + kChannel,
                   "service.port"},
        ConfigCase{"log_level", std::string("[service]\nlog_level = \"loud\"\n") + kChannel,
                   "service.log_level"},
        ConfigCase{"header_timeout_too_short",
                   std::string("[service]\nheader_timeout_ms = 10\n") + kChannel,
                   "service.header_timeout_ms: must be a whole number 100..600000"},
        ConfigCase{"one_connection_per_client",
                   std::string("[service]\nmax_connections_per_client = 1\n") + kChannel,
                   "service.max_connections_per_client"},
        ConfigCase{"host_names_not_a_list",
                   std::string("[service]\nhost_names = \"pos.local\"\n") + kChannel,
                   "service.host_names: must be a list of host names"},
        ConfigCase{"host_name_empty", std::string("[service]\nhost_names = [\"\"]\n") + kChannel,
                   "service.host_names: must be a list of non-empty strings"},
        ConfigCase{"metrics_without_port",
                   std::string("[metrics]\nlisten = \"127.0.0.1\"\n") + kChannel, "metrics.listen"},
        ConfigCase{"metrics_port_range",
                   std::string("[metrics]\nlisten = \"127.0.0.1:70000\"\n") + kChannel,
                   "metrics.listen"},
        ConfigCase{"metrics_bare_ipv6",
                   std::string("[metrics]\nlisten = \"::1:9108\"\n") + kChannel, "metrics.listen"},
        ConfigCase{"metrics_token_without_listener",
                   std::string("[metrics]\ntoken_file = \"m.token\"\n") + kChannel,
                   "metrics.token_file"},
        ConfigCase{"metrics_unknown_key", std::string("[metrics]\nport = 9108\n") + kChannel,
                   "metrics.port"},
        ConfigCase{"channel_21", "[[channel]]\nnumber = 21\ndevice = \"x\"\n", "number"},
        // Before its number is known a channel is counted from 1, as numbers are.
        ConfigCase{"second_channel_without_number",
                   std::string(kChannel) + "[[channel]]\ndevice = \"x\"\n",
                   "[[channel]] 2 (in file order): needs a number and a device"},
        ConfigCase{"dispenser_33",
                   "[[channel]]\nnumber = 1\ndevice = \"x\"\ndispensers = [33]\n"
                   "[[channel.nozzle]]\nnumber = 1\n",
                   "channel 1.dispensers"},
        ConfigCase{"dispenser_twice",
                   "[[channel]]\nnumber = 1\ndevice = \"x\"\ndispensers = [2, 2]\n"
                   "[[channel.nozzle]]\nnumber = 1\n",
                   "channel 1.dispensers"},
        ConfigCase{"no_nozzle", "[[channel]]\nnumber = 1\ndevice = \"x\"\ndispensers = [1]\n",
                   "nozzle"},
        ConfigCase{"price_above_limit",
                   "[[channel]]\nnumber = 1\ndevice = \"x\"\ndispensers = [1]\n"
                   "[[channel.nozzle]]\nnumber = 1\nprices = [120.0]\n",
                   "channel 1.nozzle.prices"},
        ConfigCase{"channel_twice", std::string(kChannel) + kChannel, "channel 3"},
        ConfigCase{"device_twice",
                   std::string(kChannel) +
                       "[[channel]]\nnumber = 4\ndevice = \"/dev/ttyUSB0\"\ndispensers = [1]\n"
                       "[[channel.nozzle]]\nnumber = 1\n",
                   "channel 4.device: /dev/ttyUSB0 is the device of channel 3 too"},
        ConfigCase{"echo_unknown", ChannelWith("echo = \"sometimes\"\n"),
                   "channel 3.echo: must be \"auto\", \"on\" or \"off\""},
        ConfigCase{"echo_not_text", ChannelWith("echo = true\n"), "channel 3.echo"},
        ConfigCase{"reply_address_text", ChannelWith("reply_address = \"yes\"\n"),
                   "channel 3.reply_address: must be true or false"},
        ConfigCase{"grade_unknown", std::string(kGrades) + GradedChannel("3"),
                   "channel 1.nozzle.grade: no [[grade]] has id 3"},
        ConfigCase{"grade_nozzle_with_prices",
                   std::string(kGrades) + GradedChannel("7\nprices = [1.0]"),
                   "channel 1.nozzle.prices: a nozzle of a [[grade]] sells at the grade's prices"},
        ConfigCase{"grade_twice", std::string(kGrades) + kGrades + GradedChannel(),
                   "grade 1: configured twice"},
        ConfigCase{"grade_without_prices", "[[grade]]\nid = 1\nname = \"A\"\n" + GradedChannel(),
                   "[[grade]] 1 (in file order): needs an id, a name and its prices"},
        ConfigCase{"grade_price_above_channel_limit",
                   "[[grade]]\nid = 1\nname = \"A\"\nprices = [500.0]\n"
                   "[[grade]]\nid = 7\nname = \"B\"\nprices = [1.0]\n" +
                       GradedChannel(),
                   "channel 1.nozzle.grade: grade 1: each price must be"},
        ConfigCase{"currency_lower_case", std::string("[service]\ncurrency = \"eur\"\n") + kChannel,
                   "service.currency"},
        ConfigCase{"money_decimals_5", std::string("[service]\nmoney_decimals = 5\n") + kChannel,
                   "service.money_decimals"},
        ConfigCase{"names_too_few", ChannelWith("names = [\"A\"]\n"), "channel 3.names"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(TokenTest, IsCreatedPrivateAndReadBackTheSame) {
    const TempDir dir;
    const std::string path = dir / "token";
    // The directory is new, so this first call has to create the file; the later call with the
    // same path finds it and must return the same text.
    const std::string token = LoadOrCreateToken(path);
    EXPECT_EQ(token.size(), 64U);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits from the mode and leaves the permissions: read and write
    // for the owner, nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(LoadOrCreateToken(path), token);
    // A second path gets a different token, which shows that the value is generated and not a
    // constant.
    EXPECT_NE(LoadOrCreateToken(dir / "other"), token);
}

TEST(TokenTest, AFileOthersCanReadIsRefused) {
    const TempDir dir;
    const std::string path = dir / "token";
    // The unnamed stream is closed at the end of this statement, so the content is on file before
    // the mode is changed. The mode is then set explicitly, because the one given at creation
    // depends on the umask.
    std::ofstream(path) << std::string(64, 'a') << "\n";
    ::chmod(path.c_str(), 0644);
    try {
        LoadOrCreateToken(path);
        FAIL() << "accepted a readable token file";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("chmod 600"), std::string::npos);
        // The error must tell the remedy but not the secret. A token of one repeated letter makes
        // any quoted piece of four characters show up here.
        EXPECT_EQ(std::string(error.what()).find("aaaa"), std::string::npos);
    }
}

// The unequal pairs cover a difference in the last character only, a text that is a prefix of the
// other, and an empty one, which must not match merely because there is nothing to compare.
TEST(TokenTest, ComparisonNeedsEveryCharacter) {
    EXPECT_TRUE(TokensEqual("abcdef", "abcdef"));
    EXPECT_FALSE(TokensEqual("abcdef", "abcdeg"));
    EXPECT_FALSE(TokensEqual("abcdef", "abcde"));
    EXPECT_FALSE(TokensEqual("", "a"));
}

}  // namespace
}  // namespace vm30::forecourt::test
