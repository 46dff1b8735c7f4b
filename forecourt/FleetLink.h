// The forecourt's link to the head office through an MQTT broker: the
// store's outbox published in order with QoS 1 and each message deleted
// once the broker has acknowledged it, the station's retained status (with
// a last will saying offline), each pump's state retained, and the head
// office's price and resend commands. Its own threads: the pollers only
// write outbox rows in their store transactions, and never wait for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fleet/Mqtt.h"
#include "forecourt/Config.h"

namespace vm30::forecourt {

class EventSubscription;
class Forecourt;

class FleetLink {
public:
    // Reads the credentials file (which must be 0600) and enables the
    // store's outbox; call before the forecourt starts its pollers. Throws
    // std::runtime_error with one line.
    FleetLink(const FleetConfig& config, Forecourt& forecourt, const std::string& dataDir);
    ~FleetLink();
    FleetLink(const FleetLink&) = delete;
    FleetLink& operator=(const FleetLink&) = delete;
    FleetLink(FleetLink&&) = delete;
    FleetLink& operator=(FleetLink&&) = delete;

    void Start();
    // Says offline, disconnects and joins the threads.
    void Stop();

private:
    struct Sent {
        std::int64_t seq = 0;
        std::string topic;
    };

    void Run();
    void Session(fleet::MqttClient& client);
    bool SendOutbox(fleet::MqttClient& client);
    void SendStatus(fleet::MqttClient& client, bool log);
    void SendPumps(fleet::MqttClient& client);
    void SendPump(fleet::MqttClient& client, int channel, int dispenser);
    void ForwardPumpEvents(fleet::MqttClient* client);
    void RunCommands();
    void Command(const std::string& topic, const std::string& payload);
    void PriceCommand(const std::string& payload, bool scheduled);
    void RunDueCommands();
    void Pause(std::chrono::milliseconds time);

    FleetConfig config_;
    Forecourt& forecourt_;
    fleet::MqttOptions options_;
    std::string url_;  // for log lines; never the credentials

    std::atomic<bool> stop_{false};
    std::mutex pauseMutex_;
    std::condition_variable pause_;
    std::thread link_;
    std::thread commands_;

    // The link thread's own.
    std::map<int, Sent> inflight_;       // by message id
    std::vector<std::int64_t> acked_;    // outbox rows the broker has
    std::map<int, std::string> others_;  // status and pump states unacknowledged
    std::string refusal_;                // what the broker refused on this link
    std::int64_t lastSent_ = 0;
    std::uint64_t seenVersion_ = ~std::uint64_t{0};
    bool drained_ = false;      // the last look found nothing more to send
    bool refused_ = false;      // the broker refused a message: reconnect
    bool backlogFull_ = false;  // told once per spell
    std::int64_t lastCount_ = -1;
    std::int64_t lastWaiting_ = 0;
    std::uint64_t statusVersion_ = 0;
    std::chrono::steady_clock::time_point lastStatus_;
    std::shared_ptr<EventSubscription> pumpEvents_;

    // Commands from the head office, for the command thread.
    std::mutex commandMutex_;
    std::condition_variable commandReady_;
    std::deque<std::pair<std::string, std::string>> commandQueue_;
};

}  // namespace vm30::forecourt
