// The libmosquitto client of the chain's programs.
#include "fleet/Mqtt.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace vm30::fleet {

void InitMqtt() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

MqttClient::MqttClient(const MqttOptions& options) : options_(options) {
    InitMqtt();
    client_ = mosquitto_new(options.clientId.empty() ? nullptr : options.clientId.c_str(),
                            options.cleanSession, this);
    if (client_ == nullptr) {
        throw std::runtime_error("MQTT client " + options.clientId + ": cannot be created");
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (options.credentials) {
        mosquitto_username_pw_set(client_, options.credentials->user.c_str(),
                                  options.credentials->password.c_str());
    }
    if (options.broker.tls) {
        const char* ca = options.caFile.empty() ? nullptr : options.caFile.c_str();
        const char* caPath = options.caFile.empty() ? "/etc/ssl/certs" : nullptr;
        if (mosquitto_tls_set(client_, ca, caPath, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(client_);
            throw std::runtime_error("CA file " + options.caFile + ": cannot be used for TLS");
        }
    }
    if (!options.willTopic.empty()) {
        mosquitto_will_set(client_, options.willTopic.c_str(),
                           static_cast<int>(options.willPayload.size()), options.willPayload.data(),
                           1, options.willRetain);
    }
    SetCallbacks();
}

void MqttClient::SetCallbacks() {
    mosquitto_connect_v5_callback_set(
        client_, [](mosquitto*, void* self, int code, int, const mosquitto_property*) {
            auto& c = *static_cast<MqttClient*>(self);
            c.connecting_ = false;
            c.connected_ = code == 0;
            if (code != 0) {
                c.lastError_ = std::string("refused: ") + mosquitto_reason_string(code);
            }
            if (c.onConnect) {
                c.onConnect(code);
            }
        });
    mosquitto_disconnect_v5_callback_set(
        client_, [](mosquitto*, void* self, int code, const mosquitto_property*) {
            auto& c = *static_cast<MqttClient*>(self);
            const bool was = c.connected_;
            c.connected_ = false;
            c.connecting_ = false;
            if (code != 0 && c.lastError_.empty()) {
                c.lastError_ = "link lost";
            }
            if (was && c.onDisconnect) {
                c.onDisconnect();
            }
        });
    mosquitto_publish_v5_callback_set(
        client_, [](mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
            auto& c = *static_cast<MqttClient*>(self);
            if (c.onPublished) {
                c.onPublished(mid, reason < 0x80, reason);
            }
        });
    mosquitto_message_v5_callback_set(
        client_,
        [](mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
            auto& c = *static_cast<MqttClient*>(self);
            if (c.onMessage) {
                c.onMessage(message->topic,
                            std::string_view(static_cast<const char*>(message->payload),
                                             static_cast<std::size_t>(message->payloadlen)));
            }
        });
    mosquitto_subscribe_v5_callback_set(client_, [](mosquitto*, void* self, int mid, int count,
                                                    const int* granted, const mosquitto_property*) {
        auto& c = *static_cast<MqttClient*>(self);
        if (c.onSubscribed) {
            for (int i = 0; i < count; ++i) {
                c.onSubscribed(mid, granted[i]);
            }
        }
    });
}

MqttClient::~MqttClient() { mosquitto_destroy(client_); }

bool BrokerAnswers(const BrokerUrl& broker, std::chrono::milliseconds timeout,
                   const std::atomic<bool>& stop, std::string& why) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(broker.port);
    if (const int rc = getaddrinfo(broker.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        why = std::string("cannot resolve ") + broker.host + ": " + gai_strerror(rc);
        return false;
    }
    why = "no answer";
    bool answered = false;
    for (const addrinfo* a = found; a != nullptr && !answered && !stop.load(); a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            answered = true;
        } else if (errno == EINPROGRESS) {
            // Polled in slices so that a stop is seen within one.
            pollfd p{fd, POLLOUT, 0};
            while (!stop.load() && Clock::now() < deadline) {
                if (poll(&p, 1, 50) != 0) {
                    int error = 0;
                    socklen_t size = sizeof error;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                    answered = error == 0;
                    if (error != 0) {
                        why = std::strerror(error);
                    }
                    break;
                }
            }
        } else {
            why = std::strerror(errno);
        }
        close(fd);
    }
    freeaddrinfo(found);
    if (answered) {
        why.clear();
    }
    return answered;
}

bool MqttClient::StartConnect() {
    lastError_.clear();
    // MQTT 5 keeps a session only as long as the client asks it to: zero
    // (the default) would end it at every disconnect.
    mosquitto_property* properties = nullptr;
    if (!options_.cleanSession) {
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     options_.sessionExpiryS);
    }
    const int rc =
        mosquitto_connect_bind_v5(client_, options_.broker.host.c_str(), options_.broker.port,
                                  options_.keepAliveS, nullptr, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) {
        lastError_ = rc == MOSQ_ERR_ERRNO ? "cannot connect" : mosquitto_strerror(rc);
        return false;
    }
    connecting_ = true;
    return true;
}

bool MqttClient::Loop(int timeoutMs) {
    if (!connected_ && !connecting_) {
        return false;
    }
    return Settle(mosquitto_loop(client_, timeoutMs, 1));
}

int MqttClient::Socket() const { return mosquitto_socket(client_); }

bool MqttClient::WantsWrite() const { return mosquitto_want_write(client_); }

bool MqttClient::Service(bool readable, bool writable) {
    if (!connected_ && !connecting_) {
        return false;
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (readable) {
        rc = mosquitto_loop_read(client_, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && writable) {
        rc = mosquitto_loop_write(client_, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop_misc(client_);
    }
    return Settle(rc);
}

// A failed loop step means the link is gone: the first reason is kept and
// the owner told once.
bool MqttClient::Settle(int rc) {
    if (rc == MOSQ_ERR_SUCCESS) {
        return true;
    }
    if (lastError_.empty()) {
        lastError_ = rc == MOSQ_ERR_ERRNO ? "link lost" : mosquitto_strerror(rc);
    }
    const bool was = connected_;
    connected_ = false;
    connecting_ = false;
    if (was && onDisconnect) {
        onDisconnect();
    }
    return false;
}

std::optional<int> MqttClient::Publish(std::string_view topic, std::string_view payload, int qos,
                                       bool retain) {
    int mid = 0;
    const std::string name(topic);
    if (mosquitto_publish(client_, &mid, name.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, retain) != MOSQ_ERR_SUCCESS) {
        return std::nullopt;
    }
    return mid;
}

bool MqttClient::Subscribe(const std::string& pattern, int qos) {
    return mosquitto_subscribe(client_, nullptr, pattern.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

void MqttClient::Disconnect() {
    if (connected_) {
        mosquitto_disconnect(client_);
        mosquitto_loop(client_, 50, 1);
    }
    connected_ = false;
    connecting_ = false;
}

}  // namespace vm30::fleet
