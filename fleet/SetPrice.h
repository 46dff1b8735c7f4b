// `vm30-fleet set-price`: a grade's price command to stations, and their
// results as they come back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fleet/Mqtt.h"

namespace vm30::fleet {

struct PriceChange {
    std::string grade;
    double price = 0.0;
    int level = 0;
    std::optional<std::string> pump;         // "channel-dispenser"; all pumps when absent
    std::optional<std::string> effectiveAt;  // UTC ISO-8601; now when absent
};

// Publishes the command to each station and prints one line per station as
// its result arrives (or that none did within `waitS`). Returns the
// program's exit status: 0 when every station applied it (or accepted it
// as pending or scheduled), 1 otherwise.
int SetPrice(const MqttOptions& mqtt, const std::vector<std::string>& stations,
             const PriceChange& change, double waitS);

}  // namespace vm30::fleet
