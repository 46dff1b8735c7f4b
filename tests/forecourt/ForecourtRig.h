// A forecourt service in the test's own process: the real module loaded by
// name, the serial dispatcher, simulated lines on pseudo-terminals, a real
// SQLite file in a fresh folder, and the HTTP API on a loopback port.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "forecourt/Config.h"
#include "forecourt/Forecourt.h"
#include "forecourt/HttpApi.h"
#include "forecourt/Log.h"
#include "forecourt/Token.h"

namespace vm30::forecourt::test {

using nlohmann::json;
using namespace std::chrono_literals;

// A folder of its own for each use, removed afterwards.
class TempDir {
public:
    TempDir() {
        // The counter separates folders within one process, even when threads create them at once,
        // and the process id separates test programs that run side by side.
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("vm30-forecourt-" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter.fetch_add(1)));
        // An earlier process with the same id may have been killed before its destructor ran, so
        // leftovers are cleared first and a test starts with an empty folder.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor, which would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
    [[nodiscard]] std::string operator/(const std::string& name) const {
        return (path_ / name).string();
    }

private:
    std::filesystem::path path_;
};

// Simulated channels, fast deliveries (20 l/s) and quick polling.
inline Config SimulatedConfig(int channels, int dispensers, double timeFactor = 30.0) {
    Config config = EmbeddedForecourt();
    config.channels.resize(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        auto& channel = config.channels[static_cast<std::size_t>(c)];
        channel.number = c + 1;
        channel.device = std::string(kSimulatedDevice);
        channel.nozzles = {{1, "A-95", {52.30, 53.10}, 1}, {2, "A-92", {48.90, 49.50}, 2}};
        channel.dispensers.clear();
        for (int d = 1; d <= dispensers; ++d) {
            channel.dispensers.push_back(d);
        }
        // The dispatcher's own defaults: a sanitizer build on a busy machine
        // answers slower than a tighter bound would allow.
        channel.responseTimeoutMs = 150;
        channel.byteTimeoutMs = 50;
        // One more attempt absorbs a reply a starved machine was too slow
        // for; the lost-line test shows what a real line failure does.
        channel.retries = 1;
    }
    config.simulation.timeFactor = timeFactor;
    config.simulation.pace = false;
    // Quick, but not a busy loop: the suite runs beside timing-sensitive tests.
    config.polling.intervalMs = 20;
    config.service.threads = 16;
    config.service.maxEventStreams = 8;
    config.polling.offlineAfter = 3;
    config.service.port = 0;
    config.service.logLevel = "warn";
    config.service.rateLimitPerSecond = 100000;
    config.service.rateBurst = 100000;
    return config;
}

// The timeout bounds the polling, not a call of done() that is already running, so a slow
// condition can overrun it.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and gives a zero timeout one check.
    return done();
}

// Status 0 means that no HTTP response arrived at all; the body is then null.
struct Reply {
    int status = 0;
    json body;
};

// Runs the service and its API together: the constructor returns with the port known and the
// serving thread started, and the helpers below talk to it over real HTTP.
class ForecourtRig {
public:
    explicit ForecourtRig(const Config& config,
                          const std::function<void(Forecourt&)>& beforeStart = {})
        : ForecourtRig(config, std::make_shared<TempDir>(), beforeStart) {}

    // Takes a folder that the caller may share, so a later rig can start on the files an earlier
    // one left; the folder goes when its last holder does.
    ForecourtRig(const Config& config, std::shared_ptr<TempDir> dir,
                 const std::function<void(Forecourt&)>& beforeStart = {})
        : dir_(std::move(dir)) {
        log::SetLevel(config.service.logLevel);
        token_ = LoadOrCreateToken(*dir_ / config.service.tokenFile);
        forecourt_ = std::make_unique<Forecourt>(config, VM30_MODULE_PATH, dir_->Path().string());
        // The hook sees a forecourt that is built but not started, before the API exists.
        if (beforeStart) {
            beforeStart(*forecourt_);
        }
        api_ = std::make_unique<HttpApi>(*forecourt_, token_, config.service);
        // The port is stored before the serving thread starts, so Client() can read it without a
        // lock.
        port_ = api_->Bind();
        forecourt_->Start();
        server_ = std::thread([this] { api_->Serve(); });
    }
    ~ForecourtRig() {
        // Event streams end first, because a handler still waiting for events could keep Serve()
        // from returning and the join below from finishing.
        forecourt_->Events().Shutdown();
        api_->Stop();
        server_.join();
        // The forecourt stops only after the join, since request handlers use it until the serving
        // thread has ended.
        forecourt_->Stop();
    }
    // The serving thread captures this, so the rig must stay at one address.
    ForecourtRig(const ForecourtRig&) = delete;
    ForecourtRig& operator=(const ForecourtRig&) = delete;
    ForecourtRig(ForecourtRig&&) = delete;
    ForecourtRig& operator=(ForecourtRig&&) = delete;

    [[nodiscard]] Forecourt& Service() { return *forecourt_; }
    [[nodiscard]] int Port() const { return port_; }
    [[nodiscard]] const std::string& Token() const { return token_; }
    [[nodiscard]] const TempDir& Dir() const { return *dir_; }

    // Each call makes a new client, so test threads share no connection; without the token a test
    // can see how the API treats an unauthenticated caller.
    [[nodiscard]] std::unique_ptr<httplib::Client> Client(bool withToken = true) const {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client->set_read_timeout(20, 0);
        if (withToken) {
            client->set_bearer_token_auth(token_.c_str());
        }
        return client;
    }

    Reply Get(const std::string& path) const { return Of(Client()->Get(path.c_str())); }
    Reply Post(const std::string& path, const std::string& body = "{}") const {
        return Of(Client()->Post(path.c_str(), body, "application/json"));
    }
    Reply Put(const std::string& path, const std::string& body) const {
        return Of(Client()->Put(path.c_str(), body, "application/json"));
    }

    json Pump(int channel, int dispenser) const {
        return Get("/api/v1/pumps/" + std::to_string(channel) + "/" + std::to_string(dispenser))
            .body;
    }
    bool WaitForState(int channel, int dispenser, const std::string& state,
                      std::chrono::milliseconds timeout = 10s) const {
        // A reply without a state field reads as an empty string and so does not match a named
        // state.
        return WaitUntil([&] { return Pump(channel, dispenser).value("state", "") == state; },
                         timeout);
    }
    bool WaitAllOnline(std::chrono::milliseconds timeout = 10s) const {
        return WaitUntil(
            [&] {
                const json pumps = Get("/api/v1/pumps").body;
                for (const auto& pump : pumps.value("pumps", json::array())) {
                    // A pump that lacks the field counts as offline, and the first offline one
                    // ends this round.
                    if (!pump.value("online", false)) {
                        return false;
                    }
                }
                return true;
            },
            timeout);
    }

    static Reply Of(const httplib::Result& result) {
        if (!result) {
            return {0, json()};
        }
        // With exceptions switched off, a body that is not JSON becomes a discarded value, so the
        // test can still check the status.
        return {result->status, json::parse(result->body, nullptr, false)};
    }

private:
    // Members are destroyed in reverse order: the API goes before the forecourt it refers to, and
    // the folder is let go only after both.
    std::shared_ptr<TempDir> dir_;
    std::string token_;
    std::unique_ptr<Forecourt> forecourt_;
    std::unique_ptr<HttpApi> api_;
    int port_ = 0;
    std::thread server_;
};

}  // namespace vm30::forecourt::test
