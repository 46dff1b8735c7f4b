// Topic names, broker URLs, credentials files and time stamps of the chain.
#include "fleet/Protocol.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace vm30::fleet {

std::string StationTopic(std::string_view station, std::string_view leaf) {
    std::string topic(kTopicRoot);
    topic.append(station).append("/").append(leaf);
    return topic;
}

std::optional<TopicParts> SplitTopic(std::string_view topic) {
    if (topic.substr(0, kTopicRoot.size()) != kTopicRoot) {
        return std::nullopt;
    }
    topic.remove_prefix(kTopicRoot.size());
    const auto slash = topic.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == topic.size()) {
        return std::nullopt;
    }
    return TopicParts{std::string(topic.substr(0, slash)), std::string(topic.substr(slash + 1))};
}

bool ValidStationId(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
    });
}

BrokerUrl ParseBrokerUrl(std::string_view url) {
    BrokerUrl broker;
    std::string_view rest;
    if (url.substr(0, 7) == "mqtt://") {
        rest = url.substr(7);
    } else if (url.substr(0, 8) == "mqtts://") {
        broker.tls = true;
        broker.port = 8883;
        rest = url.substr(8);
    } else {
        throw std::runtime_error("broker URL " + std::string(url) +
                                 ": must start with mqtt:// or mqtts://");
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    const auto colon = rest.rfind(':');
    std::string_view host = rest;
    if (colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
        host = rest.substr(0, colon);
        const std::string port(rest.substr(colon + 1));
        int value = 0;
        std::size_t used = 0;
        try {
            value = std::stoi(port, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (port.empty() || used != port.size() || value < 1 || value > 65535) {
            throw std::runtime_error("broker URL " + std::string(url) +
                                     ": the port must be 1..65535");
        }
        broker.port = value;
    }
    if (host.empty() || host.find('/') != std::string_view::npos) {
        throw std::runtime_error("broker URL " + std::string(url) + ": needs a host name");
    }
    broker.host = std::string(host);
    return broker;
}

Credentials ReadCredentials(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw std::runtime_error("credentials file " + path + ": cannot be read");
    }
    if ((info.st_mode & 077) != 0) {
        throw std::runtime_error("credentials file " + path +
                                 ": must be readable by its owner alone (mode 0600)");
    }
    std::ifstream file(path);
    Credentials credentials;
    if (!file || !std::getline(file, credentials.user) ||
        !std::getline(file, credentials.password) || credentials.user.empty()) {
        throw std::runtime_error("credentials file " + path +
                                 ": needs the user name on line 1 and the password on line 2");
    }
    return credentials;
}

std::string NowMs() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms.count() % 1000));
    return text;
}

std::string ToMs(std::string_view time) {
    // "YYYY-MM-DDTHH:MM:SS" then an optional fraction, then "Z".
    constexpr std::size_t kSeconds = 19;
    if (time.size() < kSeconds + 1 || time.back() != 'Z') {
        return std::string(time);
    }
    std::string fraction(time.substr(kSeconds, time.size() - kSeconds - 1));
    if (!fraction.empty() && fraction.front() == '.') {
        fraction.erase(0, 1);
    }
    fraction.resize(3, '0');
    return std::string(time.substr(0, kSeconds)) + "." + fraction + "Z";
}

}  // namespace vm30::fleet
