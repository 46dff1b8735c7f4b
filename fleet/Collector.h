// The head office's collector: takes the stations' messages from the broker
// (sales and results through a shared subscription, so that several
// collectors share the load) and writes them into PostgreSQL, each sale
// exactly once by (station, sale id) however often it arrives.
#pragma once

#include <atomic>
#include <string>

#include "fleet/Mqtt.h"

namespace vm30::fleet {

struct CollectorOptions {
    MqttOptions mqtt;
    std::string conninfo;
    std::string group = "vm30-fleet";  // the shared subscription's group
    std::size_t batch = 2000;          // messages per PostgreSQL transaction at most
    std::size_t queueLimit = 50000;    // messages held while PostgreSQL is away
    // The sales, shifts and price changes a station reports acknowledged
    // by the broker are checked this long after (they may still be on their
    // way through another collector), and what PostgreSQL lacks is asked for
    // again.
    int reconcileAfterMs = 2000;
};

// Runs until `stop` is set. Throws std::runtime_error (one line) only for
// what retrying cannot mend: a schema newer than this program.
void RunCollector(const CollectorOptions& options, const std::atomic<bool>& stop);

}  // namespace vm30::fleet
