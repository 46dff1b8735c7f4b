// The chain's wire protocol: topic names, the schema names every message
// carries, the broker URL and the station's credentials file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vm30::fleet {

inline constexpr std::string_view kTopicRoot = "vm30/v1/";

inline constexpr std::string_view kSaleSchema = "vm30.fleet.sale/2";
inline constexpr std::string_view kStatusSchema = "vm30.fleet.status/1";
inline constexpr std::string_view kPumpSchema = "vm30.fleet.pump/1";
inline constexpr std::string_view kPriceCommandSchema = "vm30.fleet.price-command/1";
inline constexpr std::string_view kResendCommandSchema = "vm30.fleet.resend-command/1";
inline constexpr std::string_view kPriceResultSchema = "vm30.fleet.price-result/1";
inline constexpr std::string_view kPriceChangeSchema = "vm30.fleet.price-change/1";
inline constexpr std::string_view kShiftSchema = "vm30.fleet.shift/1";

// The most ids of each kind one resend command names.
inline constexpr std::size_t kMaxResendIds = 1000;

// "vm30/v1/<station>/<leaf>"
std::string StationTopic(std::string_view station, std::string_view leaf);

// A topic under the root split into its station and the rest ("sales",
// "pumps/1-2", "commands/price"); nothing for any other topic.
struct TopicParts {
    std::string station;
    std::string leaf;
};
std::optional<TopicParts> SplitTopic(std::string_view topic);

// A station id fits one topic level and a file name: 1..64 of [A-Za-z0-9_.-].
bool ValidStationId(std::string_view id);

struct BrokerUrl {
    bool tls = false;
    std::string host;
    int port = 1883;
};
// "mqtt://host[:port]" or "mqtts://host[:port]" (ports 1883 and 8883 by
// default). Throws std::runtime_error with one line for anything else.
BrokerUrl ParseBrokerUrl(std::string_view url);

struct Credentials {
    std::string user;
    std::string password;
};
// The user name on the first line, the password on the second. The file
// must be readable by its owner alone (mode 0600 or narrower): throws
// std::runtime_error with one line naming the file (never its contents).
Credentials ReadCredentials(const std::string& path);

// "2026-12-31T09:00:00.123Z", now, UTC.
std::string NowMs();
// A stored time ("...:SSZ" or with a fraction) in the millisecond form.
std::string ToMs(std::string_view time);

}  // namespace vm30::fleet
