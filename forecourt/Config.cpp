// Reading and checking the service's TOML configuration.
#include "forecourt/Config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "driver/Configuration.h"
#include "driver/Limits.h"
#ifdef VM30_FLEET_LINK
#include "fleet/Protocol.h"
#endif

namespace vm30::forecourt {

namespace {

// Errors carry the place they were found, as "channel 2: dispensers".
class Reader {
public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    // Being noreturn, it lets callers use a value right after its check without an else branch. A
    // port of 70000 in a.toml gives "configuration a.toml: service.port: must be a whole number
    // 0..65535".
    [[noreturn]] void Fail(const std::string& where, const std::string& what) const {
        throw std::runtime_error("configuration " + source_ + ": " + where + ": " + what);
    }

    // A misspelt key would otherwise be ignored silently.
    void OnlyKeys(const toml::table& table, const std::string& where,
                  std::initializer_list<std::string_view> keys) const {
        // The list passed in must stay in step with the keys the calling function reads: a new
        // setting that is read but not listed is refused as unknown.
        for (const auto& [key, node] : table) {
            if (std::find(keys.begin(), keys.end(), key.str()) == keys.end()) {
                // The root table passes an empty place, so its message names the bare key; a
                // nested one becomes, say, "service.prot".
                Fail(where.empty() ? std::string(key.str()) : where + "." + std::string(key.str()),
                     "unknown setting");
            }
        }
    }

    // Leaves out untouched when the key is absent, which is how defaults survive. The range is
    // tested in 64 bits before the cast, so low and high must themselves fit T or the cast could
    // cut the value short.
    template <typename T>
    void Integer(const toml::table& table, std::string_view key, const std::string& where, T& out,
                 long long low, long long high) const {
        const auto* node = table.get(key);
        if (node == nullptr) {
            return;
        }
        // The exact form takes only a TOML integer: 80.0 or "80" gives no value and is refused
        // rather than converted.
        const auto value = node->value_exact<std::int64_t>();
        if (!value || *value < low || *value > high) {
            Fail(where + "." + std::string(key),
                 "must be a whole number " + std::to_string(low) + ".." + std::to_string(high));
        }
        out = static_cast<T>(*value);
    }

    void Real(const toml::table& table, std::string_view key, const std::string& where, double& out,
              double low, double high) const {
        const auto* node = table.get(key);
        if (node == nullptr) {
            return;
        }
        // Unlike value_exact, this also accepts a whole number, so time_factor = 2 works as well
        // as 2.0.
        const auto value = node->value<double>();
        // The negated form also refuses nan, which TOML can express: both comparisons are false
        // for it, whereas testing for below low or above high would let it through.
        if (!value || !(*value >= low && *value <= high)) {
            std::ostringstream range;
            range << "must be a number " << low << ".." << high;
            Fail(where + "." + std::string(key), range.str());
        }
        out = *value;
    }

    void Text(const toml::table& table, std::string_view key, const std::string& where,
              std::string& out) const {
        const auto* node = table.get(key);
        if (node == nullptr) {
            return;
        }
        const auto value = node->value_exact<std::string>();
        // An empty string is an error and not a way to ask for the default; leaving the key out
        // does that.
        if (!value || value->empty()) {
            Fail(where + "." + std::string(key), "must be a non-empty string");
        }
        out = *value;
    }

    void Flag(const toml::table& table, std::string_view key, const std::string& where,
              bool& out) const {
        const auto* node = table.get(key);
        if (node == nullptr) {
            return;
        }
        const auto value = node->value_exact<bool>();
        if (!value) {
            Fail(where + "." + std::string(key), "must be true or false");
        }
        out = *value;
    }

    // Null means the section is absent and the caller keeps its defaults; a key of another kind,
    // such as service = 5, fails instead of being passed over.
    [[nodiscard]] const toml::table* Table(const toml::table& root, std::string_view key) const {
        const auto* node = root.get(key);
        if (node == nullptr) {
            return nullptr;
        }
        if (!node->is_table()) {
            Fail(std::string(key), "must be a table");
        }
        return node->as_table();
    }

private:
    std::string source_;
};

void ReadService(const Reader& reader, const toml::table& table, ServiceConfig& service) {
    reader.OnlyKeys(table, "service",
                    {"listen",
                     "port",
                     "database",
                     "token_file",
                     "log_level",
                     "max_body_bytes",
                     "rate_limit_per_second",
                     "rate_burst",
                     "threads",
                     "max_event_streams",
                     "anonymous_rate_per_second",
                     "anonymous_burst",
                     "header_timeout_ms",
                     "body_timeout_ms",
                     "idle_timeout_ms",
                     "max_connections",
                     "max_connections_per_client",
                     "io_threads",
                     "host_names",
                     "currency",
                     "money_decimals",
                     "sale_lock_seconds"});
    reader.Text(table, "listen", "service", service.listen);
    reader.Integer(table, "port", "service", service.port, 0, 65535);
    reader.Text(table, "database", "service", service.database);
    reader.Text(table, "token_file", "service", service.tokenFile);
    reader.Text(table, "log_level", "service", service.logLevel);
    static const std::set<std::string> kLevels = {"error", "warn", "info", "debug"};
    if (kLevels.count(service.logLevel) == 0) {
        reader.Fail("service.log_level", "must be error, warn, info or debug");
    }
    reader.Integer(table, "max_body_bytes", "service", service.maxBodyBytes, 64, 1 << 20);
    reader.Real(table, "rate_limit_per_second", "service", service.rateLimitPerSecond, 1, 1e6);
    reader.Real(table, "rate_burst", "service", service.rateBurst, 1, 1e6);
    reader.Real(table, "anonymous_rate_per_second", "service", service.anonymousRatePerSecond, 1,
                1e6);
    reader.Real(table, "anonymous_burst", "service", service.anonymousBurst, 1, 1e6);
    reader.Integer(table, "threads", "service", service.threads, 4, 1024);
    reader.Integer(table, "io_threads", "service", service.ioThreads, 1, 64);
    reader.Integer(table, "max_event_streams", "service", service.maxEventStreams, 1, 1000);
    reader.Integer(table, "header_timeout_ms", "service", service.headerTimeoutMs, 100, 600000);
    reader.Integer(table, "body_timeout_ms", "service", service.bodyTimeoutMs, 100, 600000);
    reader.Integer(table, "idle_timeout_ms", "service", service.idleTimeoutMs, 100, 3600000);
    reader.Integer(table, "max_connections", "service", service.maxConnections, 16, 100000);
    reader.Integer(table, "max_connections_per_client", "service", service.maxConnectionsPerClient,
                   2, 100000);
    reader.Text(table, "currency", "service", service.currency);
    if (!service.currency.empty() && (service.currency.size() != 3 ||
                                      !std::all_of(service.currency.begin(), service.currency.end(),
                                                   [](char c) { return c >= 'A' && c <= 'Z'; }))) {
        reader.Fail("service.currency", "must be an ISO 4217 code of three capital letters");
    }
    reader.Integer(table, "money_decimals", "service", service.moneyDecimals, 0, 3);
    reader.Integer(table, "sale_lock_seconds", "service", service.saleLockSeconds, 5, 86400);
    if (const auto* names = table.get("host_names")) {
        const auto* array = names->as_array();
        if (array == nullptr) {
            reader.Fail("service.host_names", "must be a list of host names");
        }
        service.hostNames.clear();
        for (const auto& name : *array) {
            const auto text = name.value_exact<std::string>();
            if (!text || text->empty()) {
                reader.Fail("service.host_names", "must be a list of non-empty strings");
            }
            service.hostNames.push_back(*text);
        }
    }
}

// "host:port", the host an address or a name, IPv6 in brackets.
void ReadMetrics(const Reader& reader, const toml::table& table, MetricsConfig& metrics) {
    reader.OnlyKeys(table, "metrics", {"listen", "token_file"});
    std::string listen;
    reader.Text(table, "listen", "metrics", listen);
    if (!listen.empty()) {
        const auto colon = listen.rfind(':');
        const std::string host = colon == std::string::npos ? "" : listen.substr(0, colon);
        const std::string port = colon == std::string::npos ? "" : listen.substr(colon + 1);
        const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
        const bool digits =
            !port.empty() && port.size() <= 5 &&
            std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (host.empty() || !digits || std::stoi(port) > 65535 ||
            (!bracketed && host.find(':') != std::string::npos)) {
            reader.Fail("metrics.listen",
                        "must be host:port, as \"127.0.0.1:9108\" or \"[::1]:9108\"");
        }
        metrics.listen = bracketed ? host.substr(1, host.size() - 2) : host;
        metrics.port = std::stoi(port);
    }
    reader.Text(table, "token_file", "metrics", metrics.tokenFile);
    if (!metrics.tokenFile.empty() && metrics.listen.empty()) {
        reader.Fail("metrics.token_file",
                    "needs metrics.listen (on the service's port /metrics takes its token)");
    }
}

void ReadPolling(const Reader& reader, const toml::table& table, PollingConfig& polling) {
    reader.OnlyKeys(table, "polling", {"interval_ms", "offline_after", "command_timeout_ms"});
    reader.Integer(table, "interval_ms", "polling", polling.intervalMs, 0, 60000);
    reader.Integer(table, "offline_after", "polling", polling.offlineAfter, 1, 1000);
    reader.Integer(table, "command_timeout_ms", "polling", polling.commandTimeoutMs, 100, 600000);
}

void ReadSimulation(const Reader& reader, const toml::table& table, SimulationConfig& sim) {
    reader.OnlyKeys(table, "simulation", {"time_factor", "pace"});
    reader.Real(table, "time_factor", "simulation", sim.timeFactor, 0.001, 10000);
    reader.Flag(table, "pace", "simulation", sim.pace);
}

// One or two prices (levels 0 and 1; one serves both), each within `limit`.
void ReadPrices(const Reader& reader, const toml::node& node, const std::string& where,
                double limit, const std::string& limitReason, double (&out)[2]) {
    const auto* array = node.as_array();
    if (array == nullptr || array->empty() || array->size() > 2) {
        reader.Fail(where, "must list one or two prices (levels 0 and 1)");
    }
    for (std::size_t level = 0; level < array->size(); ++level) {
        const auto price = (*array)[level].value<double>();
        if (!price || !(*price >= 0.0 && *price <= limit)) {
            std::ostringstream text;
            text << "each price must be 0.." << limit << limitReason;
            reader.Fail(where, text.str());
        }
        out[level] = *price;
    }
    if (array->size() == 1) {
        out[1] = out[0];
    }
}

#ifdef VM30_FLEET_LINK
FleetConfig ReadFleet(const Reader& reader, const toml::table& table) {
    FleetConfig fleet;
    reader.OnlyKeys(table, "fleet",
                    {"broker", "station", "credentials_file", "ca_file", "max_backlog",
                     "heartbeat_s", "keepalive_s"});
    for (const char* key : {"broker", "station", "credentials_file"}) {
        if (table.get(key) == nullptr) {
            reader.Fail("fleet", "needs broker, station and credentials_file");
        }
    }
    reader.Text(table, "broker", "fleet", fleet.broker);
    try {
        fleet::ParseBrokerUrl(fleet.broker);
    } catch (const std::exception&) {
        reader.Fail("fleet.broker", "must be mqtt://host[:port] or mqtts://host[:port]");
    }
    reader.Text(table, "station", "fleet", fleet.station);
    if (!fleet::ValidStationId(fleet.station)) {
        reader.Fail("fleet.station", "must be 1..64 letters, digits, '_', '-' or '.'");
    }
    reader.Text(table, "credentials_file", "fleet", fleet.credentialsFile);
    reader.Text(table, "ca_file", "fleet", fleet.caFile);
    reader.Integer(table, "max_backlog", "fleet", fleet.maxBacklog, 10, 100000000);
    reader.Integer(table, "heartbeat_s", "fleet", fleet.heartbeatS, 1, 3600);
    reader.Integer(table, "keepalive_s", "fleet", fleet.keepAliveS, 5, 600);
    return fleet;
}
#endif

NozzleConfig ReadNozzle(const Reader& reader, const toml::table& table, const std::string& where,
                        std::uint8_t configByte, const std::vector<GradeConfig>& grades) {
    NozzleConfig nozzle;
    reader.OnlyKeys(table, where, {"number", "grade", "prices"});
    if (table.get("number") == nullptr) {
        reader.Fail(where, "needs a number");
    }
    reader.Integer(table, "number", where, nozzle.number, 1, 6);
    nozzle.grade = "nozzle " + std::to_string(nozzle.number);
    const double limit = PriceLimitOf(configByte);
    const auto* gradeNode = table.get("grade");
    if (gradeNode != nullptr && gradeNode->is_integer()) {
        // A [[grade]] by its id: the grade's name and prices.
        const auto id = gradeNode->value_exact<std::int64_t>().value_or(0);
        const auto found = std::find_if(grades.begin(), grades.end(),
                                        [id](const GradeConfig& g) { return g.id == id; });
        if (found == grades.end()) {
            reader.Fail(where + ".grade", "no [[grade]] has id " + std::to_string(id));
        }
        if (table.get("prices") != nullptr) {
            reader.Fail(where + ".prices", "a nozzle of a [[grade]] sells at the grade's prices");
        }
        for (const double price : found->prices) {
            if (price > limit) {
                std::ostringstream text;
                text << "grade " << id << ": each price must be 0.." << limit
                     << " with this channel's configuration byte";
                reader.Fail(where + ".grade", text.str());
            }
        }
        nozzle.grade = found->name;
        nozzle.gradeId = found->id;
        nozzle.prices[0] = found->prices[0];
        nozzle.prices[1] = found->prices[1];
        return nozzle;
    }
    reader.Text(table, "grade", where, nozzle.grade);
    if (const auto* prices = table.get("prices"); prices != nullptr) {
        ReadPrices(reader, *prices, where + ".prices", limit, " with this configuration byte",
                   nozzle.prices);
    }
    return nozzle;
}

std::vector<GradeConfig> ReadGrades(const Reader& reader, const toml::node* node) {
    std::vector<GradeConfig> grades;
    if (node == nullptr) {
        return grades;
    }
    const auto* array = node->as_array();
    if (array == nullptr) {
        reader.Fail("grade", "must be [[grade]] tables");
    }
    for (std::size_t i = 0; i < array->size(); ++i) {
        const auto* table = (*array)[i].as_table();
        std::string where = "[[grade]] " + std::to_string(i + 1) + " (in file order)";
        if (table == nullptr) {
            reader.Fail(where, "must be a table");
        }
        reader.OnlyKeys(*table, where, {"id", "name", "code", "prices"});
        if (table->get("id") == nullptr || table->get("name") == nullptr ||
            table->get("prices") == nullptr) {
            reader.Fail(where, "needs an id, a name and its prices");
        }
        GradeConfig grade;
        reader.Integer(*table, "id", where, grade.id, 1, 99);
        where = "grade " + std::to_string(grade.id);
        reader.Text(*table, "name", where, grade.name);
        grade.code = std::to_string(grade.id);
        reader.Text(*table, "code", where, grade.code);
        ReadPrices(reader, *table->get("prices"), where + ".prices",
                   limits::PriceLimit(DecodeConfiguration(0x00).priceScale), "", grade.prices);
        for (const auto& other : grades) {
            if (other.id == grade.id) {
                reader.Fail(where, "configured twice");
            }
        }
        grades.push_back(std::move(grade));
    }
    return grades;
}

// Unlike most settings this one has no default, so a missing key, a value that is not a list and
// an empty list all end in the same error. The numbers keep the order of the file.
void ReadDispensers(const Reader& reader, const toml::table& table, const std::string& where,
                    ChannelConfig& channel) {
    const auto* node = table.get("dispensers");
    const auto* array = node != nullptr ? node->as_array() : nullptr;
    if (array == nullptr || array->empty()) {
        reader.Fail(where + ".dispensers", "must list the dispenser numbers (1..32)");
    }
    std::set<int> seen;
    for (const auto& item : *array) {
        const auto number = item.value_exact<std::int64_t>();
        // The order of the tests matters: presence before the value is used, range before the cast
        // to int, and the insert last. For [1, 2, 1] the third insert reports that 1 is already
        // there and the list is refused.
        if (!number || *number < 1 || *number > 32 || !seen.insert(int(*number)).second) {
            reader.Fail(where + ".dispensers", "numbers must be 1..32, each once");
        }
        channel.dispensers.push_back(static_cast<int>(*number));
    }
}

void ReadEcho(const Reader& reader, const toml::table& table, const std::string& where,
              ChannelConfig& channel) {
    if (table.get("echo") == nullptr) {
        return;
    }
    static const std::pair<std::string_view, station::EchoMode> kModes[] = {
        {"auto", station::EchoMode::Auto},
        {"on", station::EchoMode::On},
        {"off", station::EchoMode::Off}};
    // A value that is not a string comes back empty, matches no name in the loop and so reaches
    // the same error as a misspelt one.
    const auto value = table.get("echo")->value_exact<std::string>();
    for (const auto& [name, mode] : kModes) {
        if (value && *value == name) {
            channel.echo = mode;
            return;
        }
    }
    reader.Fail(where + ".echo", "must be \"auto\", \"on\" or \"off\"");
}

ChannelConfig ReadChannel(const Reader& reader, const toml::table& table, std::size_t index,
                          const std::vector<GradeConfig>& grades) {
    ChannelConfig channel;
    std::string where = "[[channel]] " + std::to_string(index + 1) + " (in file order)";
    reader.OnlyKeys(table, where,
                    {"number", "device", "config_byte", "dispensers", "names", "nozzle",
                     "response_timeout_ms", "byte_timeout_ms", "retries", "reply_address", "echo"});
    if (table.get("number") == nullptr || table.get("device") == nullptr) {
        reader.Fail(where, "needs a number and a device (a path, or \"simulated\")");
    }
    reader.Integer(table, "number", where, channel.number, 1, 20);
    where = "channel " + std::to_string(channel.number);
    reader.Text(table, "device", where, channel.device);
    reader.Integer(table, "config_byte", where, channel.configByte, 0, 255);
    reader.Integer(table, "response_timeout_ms", where, channel.responseTimeoutMs, 10, 10000);
    reader.Integer(table, "byte_timeout_ms", where, channel.byteTimeoutMs, 5, 10000);
    reader.Integer(table, "retries", where, channel.retries, 0, 5);
    reader.Flag(table, "reply_address", where, channel.replyAddress);
    ReadEcho(reader, table, where, channel);
    ReadDispensers(reader, table, where, channel);
    if (const auto* names = table.get("names")) {
        const auto* array = names->as_array();
        if (array == nullptr || array->size() != channel.dispensers.size()) {
            reader.Fail(where + ".names", "must list one name per dispenser, in their order");
        }
        for (std::size_t i = 0; i < array->size(); ++i) {
            const auto name = (*array)[i].value_exact<std::string>();
            if (!name || name->empty()) {
                reader.Fail(where + ".names", "must be non-empty strings");
            }
            channel.names[channel.dispensers[i]] = *name;
        }
    }
    const auto* nozzles = table.get("nozzle");
    const auto* array = nozzles != nullptr ? nozzles->as_array() : nullptr;
    if (array == nullptr || array->empty()) {
        reader.Fail(where, "needs at least one [[channel.nozzle]]");
    }
    std::set<int> seen;
    for (const auto& item : *array) {
        if (!item.is_table()) {
            reader.Fail(where + ".nozzle", "must be tables");
        }
        NozzleConfig nozzle =
            ReadNozzle(reader, *item.as_table(), where + ".nozzle", channel.configByte, grades);
        if (!seen.insert(nozzle.number).second) {
            reader.Fail(where + ".nozzle", "nozzle " + std::to_string(nozzle.number) + " twice");
        }
        channel.nozzles.push_back(std::move(nozzle));
    }
    return channel;
}

// One serial line under two names (a link, a second path) is still one.
bool SameDevice(const std::string& a, const std::string& b) {
    if (a == kSimulatedDevice || b == kSimulatedDevice) {
        return false;  // each simulated channel has a line of its own
    }
    if (a == b) {
        return true;
    }
    std::error_code error;
    const bool same = std::filesystem::equivalent(a, b, error);
    return !error && same;
}

}  // namespace

std::string ChannelConfig::PumpName(int dispenser) const {
    const auto found = names.find(dispenser);
    return found != names.end() ? found->second
                                : std::to_string(number) + "/" + std::to_string(dispenser);
}

// The pointer leads into the nozzles vector, so it holds only while that vector is unchanged; null
// means there is no such nozzle.
const NozzleConfig* ChannelConfig::Nozzle(int nozzle) const {
    for (const auto& n : nozzles) {
        if (n.number == nozzle) {
            return &n;
        }
    }
    return nullptr;
}

// Returns null for an unknown number. The pointer is valid only while the channels vector is
// neither changed nor destroyed.
const ChannelConfig* Config::Channel(int number) const {
    for (const auto& channel : channels) {
        if (channel.number == number) {
            return &channel;
        }
    }
    return nullptr;
}

const GradeConfig* Config::Grade(int id) const {
    for (const auto& grade : grades) {
        if (grade.id == id) {
            return &grade;
        }
    }
    return nullptr;
}

// An unknown channel gives false, because the null test comes before the dispensers are searched.
bool Config::HasPump(int channel, int dispenser) const {
    const ChannelConfig* found = Channel(channel);
    return found != nullptr && std::find(found->dispensers.begin(), found->dispensers.end(),
                                         dispenser) != found->dispensers.end();
}

Config EmbeddedForecourt() {
    Config config;
    config.grades = {{1, "A-95", "95", {52.30, 53.10}}, {2, "A-92", "92", {48.90, 49.50}}};
    for (int number = 1; number <= 2; ++number) {
        ChannelConfig channel;
        channel.number = number;
        channel.device = std::string(kSimulatedDevice);
        channel.dispensers = {1, 2, 3, 4};
        channel.nozzles = {{1, "A-95", {52.30, 53.10}, 1}, {2, "A-92", {48.90, 49.50}, 2}};
        config.channels.push_back(std::move(channel));
    }
    return config;
}

Config ParseConfig(std::string_view text, const std::string& sourceName) {
    const Reader reader(sourceName);
    toml::table root;
    try {
        root = toml::parse(text, sourceName);
    } catch (const toml::parse_error& error) {
        std::ostringstream where;
        where << "line " << error.source().begin.line;
        reader.Fail(where.str(), std::string(error.description()));
    }
    reader.OnlyKeys(root, "",
                    {"service", "metrics", "polling", "simulation", "grade", "channel", "fleet"});
    Config config;
    if (const auto* service = reader.Table(root, "service")) {
        ReadService(reader, *service, config.service);
    }
    if (const auto* metrics = reader.Table(root, "metrics")) {
        ReadMetrics(reader, *metrics, config.metrics);
    }
    if (const auto* polling = reader.Table(root, "polling")) {
        ReadPolling(reader, *polling, config.polling);
    }
    if (const auto* simulation = reader.Table(root, "simulation")) {
        ReadSimulation(reader, *simulation, config.simulation);
    }
    config.grades = ReadGrades(reader, root.get("grade"));
    if (const auto* fleet = reader.Table(root, "fleet")) {
#ifdef VM30_FLEET_LINK
        config.fleet = ReadFleet(reader, *fleet);
#else
        static_cast<void>(fleet);
        reader.Fail("fleet", "the link to the head office is not built on this platform");
#endif
    }
    const auto* channels = root.get("channel");
    const auto* array = channels != nullptr ? channels->as_array() : nullptr;
    if (array == nullptr || array->empty()) {
        reader.Fail("channel", "at least one [[channel]] is needed");
    }
    std::set<int> seen;
    for (std::size_t i = 0; i < array->size(); ++i) {
        if (!(*array)[i].is_table()) {
            reader.Fail("channel", "must be tables");
        }
        ChannelConfig channel = ReadChannel(reader, *(*array)[i].as_table(), i, config.grades);
        if (!seen.insert(channel.number).second) {
            reader.Fail("channel " + std::to_string(channel.number), "configured twice");
        }
        for (const auto& other : config.channels) {
            if (SameDevice(other.device, channel.device)) {
                reader.Fail("channel " + std::to_string(channel.number) + ".device",
                            channel.device + " is the device of channel " +
                                std::to_string(other.number) + " too; a line serves one channel");
            }
        }
        config.channels.push_back(std::move(channel));
    }
    return config;
}

// The path doubles as the source name in messages. An empty file can be read, but then fails in
// ParseConfig for want of a channel.
Config LoadConfig(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        throw std::runtime_error("configuration " + path + ": cannot be read");
    }
    std::ostringstream text;
    text << file.rdbuf();
    return ParseConfig(text.str(), path);
}

double PriceLimitOf(std::uint8_t configByte) {
    return limits::PriceLimit(DecodeConfiguration(configByte).priceScale);
}

}  // namespace vm30::forecourt
