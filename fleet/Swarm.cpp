// vm30-fleet-swarm: many simulated stations in one process, each speaking
// exactly the station protocol (sales, retained status with a last will,
// pump states, price results, resends), for load on the broker and the
// collector at a scale real forecourt processes cannot reach on one machine.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "fleet/Mqtt.h"

namespace {

using namespace vm30::fleet;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::atomic<bool> stopping{false};

struct Settings {
    int stations = 10;
    std::string prefix = "sw";
    double salesPerMinute = 1.0;
    double durationS = 60;
    int threads = 4;
    bool pumpStates = true;
    double outageEveryS = 0;  // 0: none
    double outageForS = 5;
    std::string refuse;  // a station that refuses every price command
    int backlog = 0;     // sales each station holds unsent at the start
};

struct Totals {
    std::atomic<long> sales{0};
    std::atomic<long> acked{0};
    std::atomic<long> results{0};
    std::atomic<long> resent{0};
    std::atomic<long> connects{0};
};

const char* const kGrades[] = {"A-95", "A-92", "DT"};

class SimStation {
public:
    SimStation(std::string id, const MqttOptions& base, const Settings& settings, Totals& totals,
               std::uint32_t seed)
        : id_(std::move(id)), settings_(settings), totals_(totals), random_(seed) {
        options_ = base;
        options_.clientId = "vm30-swarm-" + id_;
        options_.cleanSession = false;
        options_.willTopic = StationTopic(id_, "status");
        options_.willPayload =
            json{{"schema", kStatusSchema}, {"station", id_}, {"state", "offline"}}.dump();
        options_.willRetain = true;
        const double perSecond = settings.salesPerMinute / 60.0;
        gap_ = std::exponential_distribution<double>(perSecond > 0 ? perSecond : 1e-9);
        // A Poisson stream from the start: the first gap like every other.
        next_ = Clock::now() + Seconds(gap_(random_));
        for (int i = 0; i < settings.backlog; ++i) {
            NewSale();
        }
        if (settings.outageEveryS > 0) {
            nextOutage_ = Clock::now() + Seconds(std::uniform_real_distribution<double>(
                                             0, settings.outageEveryS)(random_));
        }
    }

    // The socket to poll (-1: none) and whether to poll it for writing.
    [[nodiscard]] int Socket() const { return client_ ? client_->Socket() : -1; }
    [[nodiscard]] bool WantsWrite() const { return client_ && client_->WantsWrite(); }

    void Step(Clock::time_point now, bool readable, bool writable) {
        if (offlineUntil_ && now < *offlineUntil_) {
            return;
        }
        offlineUntil_.reset();
        if (!client_) {
            Connect(now);
            return;
        }
        if (!client_->Service(readable, writable)) {
            client_.reset();
            retryAt_ = now + std::chrono::seconds(1);
            return;
        }
        if (!client_->Connected()) {
            if (now - connectStarted_ > std::chrono::seconds(10)) {
                client_.reset();
            }
            return;
        }
        if (!online_) {
            online_ = true;
            client_->Subscribe(StationTopic(id_, "commands/#"), 1);
            inflight_.clear();
            sent_ = 0;
            Status();
        }
        while (now >= next_ && now < stopAt_) {
            NewSale();
            next_ += Seconds(gap_(random_));
        }
        // The outbox in order, up to 100 unacknowledged.
        for (; sent_ < outbox_.size() && inflight_.size() < 100; ++sent_) {
            Publish(outbox_[sent_]);
        }
        if (now - lastStatus_ > std::chrono::seconds(30) || (outbox_.empty() && !statusEmpty_)) {
            Status();
        }
        if (nextOutage_ && now >= *nextOutage_) {
            client_.reset();  // the link drops without a goodbye
            online_ = false;
            offlineUntil_ = now + Seconds(settings_.outageForS);
            nextOutage_ = now + Seconds(settings_.outageEveryS);
        }
    }

    void Goodbye() {
        if (client_ && client_->Connected()) {
            client_->Publish(StationTopic(id_, "status"), options_.willPayload, 1, true);
            client_->Loop(10);
            client_->Disconnect();
        }
    }

    void StopSalesAt(Clock::time_point at) { stopAt_ = at; }
    [[nodiscard]] std::size_t Unacknowledged() const { return outbox_.size(); }

private:
    struct Message {
        std::int64_t saleId = 0;  // 0: not a sale
        std::string topic;
        std::string payload;
        bool retain = false;
    };

    static std::chrono::nanoseconds Seconds(double s) {
        return std::chrono::nanoseconds(static_cast<long long>(s * 1e9));
    }

    void Connect(Clock::time_point now) {
        if (now < retryAt_) {
            return;
        }
        client_ = std::make_unique<MqttClient>(options_);
        online_ = false;
        client_->onPublished = [this](int mid, bool ok, int) {
            const auto found = inflight_.find(mid);
            if (found == inflight_.end()) {
                return;
            }
            const std::int64_t id = found->second;
            inflight_.erase(found);
            if (!ok) {
                return;
            }
            const auto at = std::find_if(outbox_.begin(), outbox_.end(),
                                         [id](const Message& m) { return m.saleId == id; });
            if (at != outbox_.end()) {
                const auto index = static_cast<std::size_t>(at - outbox_.begin());
                outbox_.erase(at);
                if (index < sent_) {
                    --sent_;
                }
                totals_.acked.fetch_add(1);
            }
        };
        client_->onMessage = [this](std::string_view topic, std::string_view payload) {
            Command(topic, payload);
        };
        connectStarted_ = now;
        if (!client_->StartConnect()) {
            client_.reset();
            retryAt_ = now + std::chrono::seconds(1);
            return;
        }
        totals_.connects.fetch_add(1);
    }

    std::string Ms() const { return NowMs(); }

    void NewSale() {
        const std::int64_t id = ++lastSale_;
        const int dispenser = std::uniform_int_distribution<int>(1, 4)(random_);
        const int grade = std::uniform_int_distribution<int>(0, 2)(random_);
        const double volume =
            std::round(std::uniform_real_distribution<double>(5, 60)(random_) * 100) / 100;
        const double price = prices_[grade];
        const double amount = std::round(volume * price * 100) / 100;
        const std::string now = Ms();
        const json sale = {
            {"schema", kSaleSchema}, {"station", id_},
            {"sale_id", id},         {"pump", {{"channel", 1}, {"dispenser", dispenser}}},
            {"nozzle", grade + 1},   {"grade", kGrades[grade]},
            {"volume", volume},      {"amount", amount},
            {"unit_price", price},   {"metered_amount", amount},
            {"started_at", now},     {"ended_at", now},
            {"queued_at", now},      {"recovered", false},
            {"state", "payable"}};
        outbox_.push_back({id, StationTopic(id_, "sales"), sale.dump(), false});
        sold_[id] = outbox_.back();
        totals_.sales.fetch_add(1);
        if (settings_.pumpStates && client_ && client_->Connected()) {
            // A sale's pump goes authorised, fuelling and back to idle.
            for (const char* state : {"authorised", "fuelling", "idle"}) {
                const json pump = {{"schema", kPumpSchema},
                                   {"station", id_},
                                   {"pump", {{"channel", 1}, {"dispenser", dispenser}}},
                                   {"state", state},
                                   {"online", true},
                                   {"at", now}};
                client_->Publish(StationTopic(id_, "pumps/1-" + std::to_string(dispenser)),
                                 pump.dump(), 1, true);
            }
        }
    }

    void Publish(const Message& m) {
        const auto mid = client_->Publish(m.topic, m.payload, 1, m.retain);
        if (mid && m.saleId != 0) {
            inflight_[*mid] = m.saleId;
        }
    }

    void Status() {
        const std::int64_t through = outbox_.empty() ? lastSale_ : outbox_.front().saleId - 1;
        const json status = {{"schema", kStatusSchema},
                             {"station", id_},
                             {"state", "online"},
                             {"at", Ms()},
                             {"first_sale_id", 1},
                             {"last_sale_id", lastSale_ > 0 ? json(lastSale_) : json(nullptr)},
                             {"acknowledged_through", through > 0 ? json(through) : json(nullptr)},
                             {"outbox", static_cast<std::int64_t>(outbox_.size())},
                             {"backlog_full", false}};
        client_->Publish(StationTopic(id_, "status"), status.dump(), 1, true);
        lastStatus_ = Clock::now();
        statusEmpty_ = outbox_.empty();
    }

    void Command(std::string_view topic, std::string_view payload) {
        const json command = json::parse(payload, nullptr, false);
        if (!command.is_object()) {
            return;
        }
        if (topic.size() >= 6 && topic.substr(topic.size() - 6) == "resend") {
            // Sold sales are kept: a resend sends them again as they were.
            for (const auto& id : command.value("sale_ids", json::array())) {
                const auto found = sold_.find(id.get<std::int64_t>());
                if (found != sold_.end()) {
                    outbox_.push_back(found->second);
                    totals_.resent.fetch_add(1);
                    totals_.sales.fetch_add(1);  // acknowledged once more
                }
            }
            return;
        }
        const std::string grade = command.value("grade", "");
        json result = {{"schema", kPriceResultSchema},
                       {"station", id_},
                       {"command_id", command.value("command_id", "")},
                       {"grade", grade},
                       {"price", command.value("price", 0.0)},
                       {"level", command.value("level", 0)},
                       {"effective_at", nullptr},
                       {"at", Ms()}};
        const auto known = std::find(std::begin(kGrades), std::end(kGrades), grade);
        if (id_ == settings_.refuse || known == std::end(kGrades)) {
            result["status"] = "refused";
            result["reason"] = "no nozzle sells grade " + grade;
            result["pumps"] = json::array();
        } else {
            prices_[known - std::begin(kGrades)] = command.value("price", 0.0);
            result["status"] = "applied";
            result["reason"] = nullptr;
            json pumps = json::array();
            for (int d = 1; d <= 4; ++d) {
                pumps.push_back({{"channel", 1},
                                 {"dispenser", d},
                                 {"nozzle", static_cast<int>(known - std::begin(kGrades)) + 1},
                                 {"outcome", "set"}});
            }
            result["pumps"] = pumps;
        }
        client_->Publish(StationTopic(id_, "results"), result.dump(), 1, false);
        totals_.results.fetch_add(1);
    }

    std::string id_;
    const Settings& settings_;
    Totals& totals_;
    std::mt19937 random_;
    MqttOptions options_;
    std::unique_ptr<MqttClient> client_;
    bool online_ = false;
    bool statusEmpty_ = false;
    std::deque<Message> outbox_;
    std::size_t sent_ = 0;
    std::map<int, std::int64_t> inflight_;
    std::map<std::int64_t, Message> sold_;  // kept for the head office's resend
    std::int64_t lastSale_ = 0;
    double prices_[3] = {52.3, 48.9, 61.0};
    std::exponential_distribution<double> gap_;
    Clock::time_point next_;
    Clock::time_point stopAt_ = Clock::time_point::max();
    Clock::time_point lastStatus_;
    Clock::time_point connectStarted_;
    Clock::time_point retryAt_;
    std::optional<Clock::time_point> offlineUntil_;
    std::optional<Clock::time_point> nextOutage_;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vm30-fleet-swarm: simulated stations speaking the station protocol"};
    Settings settings;
    std::string url = "mqtt://127.0.0.1:1883";
    std::string credentials;
    std::string caFile;
    app.add_option("--stations", settings.stations, "stations to simulate")
        ->check(CLI::Range(1, 100000));
    app.add_option("--prefix", settings.prefix, "station ids are PREFIX0001, ...");
    app.add_option("--rate", settings.salesPerMinute, "sales per station per minute")
        ->check(CLI::Range(0.0, 6000.0));
    app.add_option("--duration", settings.durationS, "seconds of sales")
        ->check(CLI::Range(0.0, 86400.0));
    app.add_option("--backlog", settings.backlog, "sales each station holds unsent at start")
        ->check(CLI::Range(0, 100000));
    app.add_option("--threads", settings.threads, "threads driving the stations")
        ->check(CLI::Range(1, 64));
    app.add_option("--outage-every", settings.outageEveryS,
                   "each station drops its link this often, seconds (0: never)");
    app.add_option("--outage-for", settings.outageForS, "seconds each outage lasts");
    app.add_option("--refuse", settings.refuse, "a station that refuses every price command");
    app.add_flag("!--no-pump-states", settings.pumpStates, "publish no pump states");
    app.add_option("--broker", url, "broker URL, mqtt:// or mqtts://");
    app.add_option("--credentials", credentials,
                   "file with the swarm's user name and password (mode 0600)")
        ->required();
    app.add_option("--ca-file", caFile, "CA certificates for mqtts://");
    CLI11_PARSE(app, argc, argv);
    try {
        MqttOptions base;
        base.broker = ParseBrokerUrl(url);
        base.credentials = ReadCredentials(credentials);
        base.caFile = caFile;
        base.keepAliveS = 30;
        InitMqtt();
        // A connection per station: the soft limit (often 1024) is raised.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        struct sigaction action {};
        action.sa_handler = [](int) { stopping.store(true); };
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
        Totals totals;
        std::vector<std::unique_ptr<SimStation>> stations;
        for (int i = 1; i <= settings.stations; ++i) {
            char id[96];
            std::snprintf(id, sizeof id, "%s%04d", settings.prefix.c_str(), i);
            stations.push_back(std::make_unique<SimStation>(id, base, settings, totals,
                                                            static_cast<std::uint32_t>(i)));
        }
        const auto start = Clock::now();
        const auto salesEnd =
            start + std::chrono::milliseconds(static_cast<long long>(settings.durationS * 1000));
        for (auto& s : stations) {
            s->StopSalesAt(salesEnd);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < settings.threads; ++t) {
            threads.emplace_back([&, t] {
                std::vector<SimStation*> mine;
                for (std::size_t i = static_cast<std::size_t>(t); i < stations.size();
                     i += static_cast<std::size_t>(settings.threads)) {
                    mine.push_back(stations[i].get());
                }
                std::vector<pollfd> polls(mine.size());
                while (!stopping.load()) {
                    for (std::size_t i = 0; i < mine.size(); ++i) {
                        const auto events = mine[i]->WantsWrite() ? POLLIN | POLLOUT : POLLIN;
                        polls[i] = {mine[i]->Socket(), static_cast<short>(events), 0};
                    }
                    ::poll(polls.data(), polls.size(), 5);
                    const auto now = Clock::now();
                    std::size_t waiting = 0;
                    for (std::size_t i = 0; i < mine.size(); ++i) {
                        const auto seen = polls[i].revents;
                        mine[i]->Step(now, (seen & (POLLIN | POLLHUP | POLLERR)) != 0,
                                      (seen & POLLOUT) != 0);
                        waiting += mine[i]->Unacknowledged();
                    }
                    if (now > salesEnd && waiting == 0) {
                        break;  // every sale sold and acknowledged
                    }
                }
                for (std::size_t i = static_cast<std::size_t>(t); i < stations.size();
                     i += static_cast<std::size_t>(settings.threads)) {
                    stations[i]->Goodbye();
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::cout << "swarm: " << settings.stations << " stations, "
                  << totals.sales.load() - totals.resent.load() << " sales ("
                  << totals.resent.load() << " sent again on request), " << totals.acked.load()
                  << " acknowledged, " << totals.results.load() << " price results, "
                  << totals.connects.load() << " connections, in " << seconds << " s" << std::endl;
        return totals.acked.load() == totals.sales.load() ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "vm30-fleet-swarm: " << error.what() << "\n";
        return 1;
    }
}
