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
    // A station that reports an empty outbox is checked for missing sales
    // this long after, and asked to send again what PostgreSQL lacks.
    int reconcileAfterMs = 2000;
};

// Runs until `stop` is set. Throws std::runtime_error (one line) only for
// what retrying cannot mend: a schema newer than this program.
void RunCollector(const CollectorOptions& options, const std::atomic<bool>& stop);

}  // namespace vm30::fleet
