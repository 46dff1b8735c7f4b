// The service's configuration: one TOML file, or the embedded simulated
// forecourt when there is none. Everything is checked by range here, so the
// rest of the service can trust it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/ReplyCollector.h"

namespace vm30::forecourt {

inline constexpr std::string_view kSimulatedDevice = "simulated";

// A fuel grade: every nozzle of it, on every pump, sells at its prices.
struct GradeConfig {
    int id = 1;  // 1..99
    std::string name;
    std::string code;
    double prices[2] = {0.0, 0.0};  // per price level
};

struct NozzleConfig {
    int number = 1;                 // 1..6
    std::string grade;              // the grade's name
    double prices[2] = {0.0, 0.0};  // per price level
    std::optional<int> gradeId;     // the [[grade]] it draws from
};

struct ChannelConfig {
    int number = 1;                     // 1..20
    std::string device;                 // a serial device path, or "simulated"
    std::uint8_t configByte = 0x49;     // PriceScale 10, AmountScale 100
    std::vector<int> dispensers;        // 1..32, each once
    std::vector<NozzleConfig> nozzles;  // on every dispenser of the channel
    int responseTimeoutMs = 150;
    int byteTimeoutMs = 50;
    int retries = 0;
    // A reply repeats the request's address; off for dispensers that do not.
    bool replyAddress = true;
    // The adapter's echo of each request: learned, or known to be there or not.
    station::EchoMode echo = station::EchoMode::Auto;

    // How the forecourt numbers a dispenser ("channel/dispenser" unless
    // named in the configuration).
    std::map<int, std::string> names;

    [[nodiscard]] bool Simulated() const { return device == kSimulatedDevice; }
    [[nodiscard]] std::string PumpName(int dispenser) const;
    [[nodiscard]] const NozzleConfig* Nozzle(int nozzle) const;
};

struct ServiceConfig {
    std::string listen = "127.0.0.1";
    int port = 8030;  // 0: any free port
    std::string database = "forecourt.db";
    std::string tokenFile = "forecourt.token";
    std::string logLevel = "info";
    std::size_t maxBodyBytes = 16384;
    // Per client address: requests with the token, and apart from them
    // every request without a valid one.
    double rateLimitPerSecond = 200.0;
    double rateBurst = 400.0;
    double anonymousRatePerSecond = 20.0;
    double anonymousBurst = 100.0;
    int threads = 64;   // workers for requests that wait on a dispenser or the database
    int ioThreads = 2;  // network threads
    int maxEventStreams = 32;
    int headerTimeoutMs = 5000;
    int bodyTimeoutMs = 5000;
    int idleTimeoutMs = 30000;
    int maxConnections = 1000;
    int maxConnectionsPerClient = 64;
    std::vector<std::string> hostNames = {"localhost"};
    std::string currency;       // ISO 4217 code; empty for none
    int moneyDecimals = 2;      // digits of money after the point
    int saleLockSeconds = 120;  // how long a till's lock on a sale lasts
};

// /metrics is served on the service's port behind its token; a listener
// of its own for a monitoring system is optional.
struct MetricsConfig {
    std::string listen;  // host of that listener; empty: none
    int port = 9108;     // 0: any free port
    // Set: that listener asks for the token kept in this file (made when
    // missing, as the service's is); empty: it asks for none.
    std::string tokenFile;

    [[nodiscard]] bool Separate() const { return !listen.empty(); }
};

struct PollingConfig {
    int intervalMs = 100;  // pause after each sweep of a channel's dispensers
    int offlineAfter = 3;  // failed polls before a dispenser is offline
    int commandTimeoutMs = 10000;
};

struct SimulationConfig {
    double timeFactor = 1.0;
    bool pace = true;  // answer at 4800 bit/s, as a real line does
};

// The link to the head office through an MQTT broker; off when absent.
struct FleetConfig {
    std::string broker;                // mqtt://host[:port] or mqtts://host[:port]
    std::string station;               // this station's id, its topic prefix
    std::string credentialsFile;       // user name and password, mode 0600
    std::string caFile;                // for mqtts://; empty: the system's CAs
    std::int64_t maxBacklog = 100000;  // sales the outbox holds (500 days at 200 a day)
    int heartbeatS = 30;               // status sent at least this often
    int keepAliveS = 10;
};

struct Config {
    ServiceConfig service;
    MetricsConfig metrics;
    PollingConfig polling;
    SimulationConfig simulation;
    std::vector<GradeConfig> grades;
    std::vector<ChannelConfig> channels;
    std::optional<FleetConfig> fleet;

    [[nodiscard]] const ChannelConfig* Channel(int number) const;
    [[nodiscard]] const GradeConfig* Grade(int id) const;
    [[nodiscard]] bool HasPump(int channel, int dispenser) const;
};

// 2 channels x 4 simulated dispensers, two grades with prices set.
Config EmbeddedForecourt();

// Throws std::runtime_error with one line: the file, where and what is wrong.
Config LoadConfig(const std::string& path);
Config ParseConfig(std::string_view text, const std::string& sourceName);

// The highest unit price the driver accepts with this configuration byte.
double PriceLimitOf(std::uint8_t configByte);

}  // namespace vm30::forecourt
