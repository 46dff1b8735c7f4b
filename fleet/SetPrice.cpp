// Publishing a price command to many stations and gathering the results.
#include "fleet/SetPrice.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace vm30::fleet {

namespace {

using nlohmann::json;

std::string CommandId() {
    std::ifstream random("/dev/urandom", std::ios::binary);
    unsigned char bytes[12] = {};
    random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    std::string id;
    for (const unsigned char b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        id += hex;
    }
    return id;
}

// "2026-12-31T09:00:00Z", as a station states an effective time.
std::string UtcText(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string Describe(const json& result) {
    const std::string status = result.value("status", "?");
    std::string line = status;
    if (result.contains("reason") && result["reason"].is_string()) {
        line += ": " + result["reason"].get<std::string>();
    }
    if (result.contains("pumps") && result["pumps"].is_array() && !result["pumps"].empty()) {
        line += " (";
        bool first = true;
        for (const auto& p : result["pumps"]) {
            line += (first ? "" : ", ") + std::to_string(p.value("channel", 0)) + "/" +
                    std::to_string(p.value("dispenser", 0)) + " nozzle " +
                    std::to_string(p.value("nozzle", 0)) + " " + p.value("outcome", "?");
            first = false;
        }
        line += ")";
    }
    if (result.contains("at") && result["at"].is_string()) {
        line += " at " + result["at"].get<std::string>();
    }
    return line;
}

}  // namespace

int SetPrice(const MqttOptions& mqtt, const std::vector<std::string>& stations,
             const PriceChange& change, double waitS) {
    const std::string id = CommandId();
    MqttClient client(mqtt);
    std::map<std::string, json> results;
    const std::set<std::string> wanted(stations.begin(), stations.end());
    bool subscribed = false;
    bool refused = false;
    client.onConnect = [&](int code) {
        if (code == 0) {
            client.Subscribe(std::string(kTopicRoot) + "+/results", 1);
        }
    };
    client.onSubscribed = [&](int, int code) {
        subscribed = true;
        refused = code >= 0x80;
    };
    client.onMessage = [&](std::string_view topic, std::string_view payload) {
        const auto parts = SplitTopic(topic);
        if (!parts || wanted.count(parts->station) == 0) {
            return;
        }
        const json result = json::parse(payload, nullptr, false);
        if (result.is_discarded() || result.value("command_id", "") != id) {
            return;
        }
        // A scheduled or pending answer may be followed by the final one.
        const bool first = results.count(parts->station) == 0;
        results[parts->station] = result;
        std::cout << parts->station << " " << (first ? "" : "then ") << Describe(result)
                  << std::endl;
    };
    if (!client.StartConnect()) {
        std::cerr << "vm30-fleet: broker " << mqtt.broker.host << ": " << client.LastError()
                  << "\n";
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    while (!subscribed) {
        if (!client.Loop(50) ||
            std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
            std::cerr << "vm30-fleet: broker " << mqtt.broker.host << ":" << mqtt.broker.port
                      << ": " << (client.LastError().empty() ? "no answer" : client.LastError())
                      << "\n";
            return 1;
        }
    }
    if (refused) {
        std::cerr << "vm30-fleet: the broker refuses this user the stations' results\n";
        return 1;
    }
    json command = {{"schema", kPriceCommandSchema}, {"command_id", id},
                    {"grade", change.grade},         {"price", change.price},
                    {"level", change.level},         {"issued_at", NowMs()}};
    if (change.pump) {
        const auto dash = change.pump->find('-');
        command["pump"] = {{"channel", std::stoi(change.pump->substr(0, dash))},
                           {"dispenser", std::stoi(change.pump->substr(dash + 1))}};
    }
    if (change.effectiveAt) {
        command["effective_at"] = *change.effectiveAt;
    }
    for (const auto& station : stations) {
        command["station"] = station;
        client.Publish(StationTopic(station, "commands/price"), command.dump(), 1, false);
    }
    std::cout << "command " << id << ": " << change.grade << " at " << change.price << " to "
              << stations.size() << " station(s)" << std::endl;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long long>(waitS * 1000));
    // A change held past the end of the wait is as final as this command
    // sees it; one due before then is waited for.
    const std::string waitEnds =
        UtcText(std::chrono::system_clock::now() +
                std::chrono::milliseconds(static_cast<long long>(waitS * 1000)));
    const auto final = [&waitEnds](const json& r) {
        const std::string s = r.value("status", "");
        if (s == "scheduled") {
            return r.value("effective_at", json(nullptr)).is_string() &&
                   r["effective_at"].get<std::string>() > waitEnds;
        }
        return s == "applied" || s == "refused" || s == "failed" || s == "pending";
    };
    while (std::chrono::steady_clock::now() < until) {
        std::size_t done = 0;
        for (const auto& [station, r] : results) {
            done += final(r) ? 1U : 0U;
        }
        if (done == wanted.size() || !client.Loop(50)) {
            break;
        }
    }
    int ok = 0;
    int bad = 0;
    int silent = 0;
    for (const auto& station : wanted) {
        const auto found = results.find(station);
        if (found == results.end()) {
            std::cout << station << " no answer within " << waitS << " s" << std::endl;
            ++silent;
            continue;
        }
        const std::string s = found->second.value("status", "");
        (s == "refused" || s == "failed") ? ++bad : ++ok;
    }
    std::cout << ok << " accepted, " << bad << " refused or failed, " << silent << " no answer"
              << std::endl;
    client.Disconnect();
    return bad == 0 && silent == 0 ? 0 : 1;
}

}  // namespace vm30::fleet
