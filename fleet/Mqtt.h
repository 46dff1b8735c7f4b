// A libmosquitto client driven by its owner's thread: Loop() does the
// network work and calls the handlers on that thread, so the owner needs no
// lock around the client. MQTT 5, so that a refused publish comes back as a
// failed acknowledgement instead of a silent success.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fleet/Protocol.h"

struct mosquitto;

namespace vm30::fleet {

struct MqttOptions {
    BrokerUrl broker;
    std::string clientId;
    bool cleanSession = true;
    // How long the broker keeps a session that is not clean (its
    // subscriptions and the QoS 1 messages for it) while the client is away.
    std::uint32_t sessionExpiryS = 7 * 24 * 3600;
    std::optional<Credentials> credentials;
    std::string caFile;  // for mqtts://; empty: the system's CAs
    int keepAliveS = 10;
    // The last will, published by the broker when the link dies.
    std::string willTopic;
    std::string willPayload;
    bool willRetain = false;
};

// Whether a TCP connection to the broker opens within `timeout`. The
// connection libmosquitto makes is a blocking one, which a silent network
// (a partition dropping every packet) holds for the kernel's SYN retries,
// two minutes, deaf to a stop; this wait is bounded and ends as soon as
// `stop` is set. False with the reason in `why`.
bool BrokerAnswers(const BrokerUrl& broker, std::chrono::milliseconds timeout,
                   const std::atomic<bool>& stop, std::string& why);

class MqttClient {
public:
    // Throws std::runtime_error with one line when the options cannot be
    // set (a CA file that cannot be read, no memory).
    explicit MqttClient(const MqttOptions& options);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;
    MqttClient(MqttClient&&) = delete;
    MqttClient& operator=(MqttClient&&) = delete;

    // Starts connecting (the TCP connection itself is made here, the
    // broker's answer comes through Loop); Connected() tells when it is done.
    // False (with the reason in LastError()) when even that fails.
    bool StartConnect();
    // Network work for up to `timeoutMs`; false once the link is lost.
    bool Loop(int timeoutMs);
    [[nodiscard]] bool Connected() const { return connected_; }
    // For a program that polls many clients itself (Loop uses select(),
    // which cannot watch descriptors past FD_SETSIZE): the socket, whether
    // it has bytes to write, and the work once poll() has spoken; false
    // once the link is lost.
    [[nodiscard]] int Socket() const;
    [[nodiscard]] bool WantsWrite() const;
    bool Service(bool readable, bool writable);
    [[nodiscard]] const std::string& LastError() const { return lastError_; }

    // The message id, or nothing when it could not even be queued.
    std::optional<int> Publish(std::string_view topic, std::string_view payload, int qos,
                               bool retain);
    bool Subscribe(const std::string& pattern, int qos);
    void Disconnect();

    // The broker's answer to the connection (0: accepted).
    std::function<void(int code)> onConnect;
    std::function<void()> onDisconnect;
    // A QoS 1 publish acknowledged: `ok` false when the broker refused it.
    std::function<void(int mid, bool ok, int reason)> onPublished;
    std::function<void(std::string_view topic, std::string_view payload)> onMessage;
    // SUBACK: the granted QoS or reason (>= 0x80: refused) per pattern.
    std::function<void(int mid, int code)> onSubscribed;

private:
    // Passes a loop step's result on; on failure marks the link lost.
    bool Settle(int rc);
    void SetCallbacks();

    mosquitto* client_ = nullptr;
    MqttOptions options_;
    bool connected_ = false;
    bool connecting_ = false;
    std::string lastError_;
};

// The library is set up once per program.
void InitMqtt();

}  // namespace vm30::fleet
