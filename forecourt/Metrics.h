// The service's figures for a monitoring system: counters the pollers, the
// delivery book and the HTTP layer keep as they go, and the text a scrape
// of /metrics answers (Prometheus text format).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "forecourt/Config.h"

namespace prometheus {
class Counter;
class Histogram;
class Registry;
struct MetricFamily;
}  // namespace prometheus

namespace vm30::forecourt {

// Why a poll failed, by the dispatcher's failure code: a fixed set, so the
// label's values are bounded.
enum class PollFailure : std::uint8_t {
    NoReply,
    ShortReply,
    Rejected,
    WrongLength,
    ForeignReply,
    IoError,
    LineNotOpen,
    LineInUse,
    Other,
};
inline constexpr std::size_t kPollFailures = 9;

[[nodiscard]] std::string_view PollFailureName(PollFailure kind);
// The kind of a dispatcher failure code (0, no code: Other).
[[nodiscard]] PollFailure PollFailureOf(std::int32_t code);

// One channel's counters, updated from its poller's thread: each update is
// an atomic add on a counter made at start-up, never a lookup by label.
class ChannelMetrics {
public:
    void Polled() const;
    void PollFailed(PollFailure kind) const;
    // A recorded sale; the grade is the nozzle's, as configured.
    void Sold(std::optional<int> nozzle, double volume, double money) const;

private:
    friend class Metrics;
    struct Grade {
        prometheus::Counter* count = nullptr;
        prometheus::Counter* volume = nullptr;
        prometheus::Counter* money = nullptr;
    };
    prometheus::Counter* polls_ = nullptr;
    std::array<prometheus::Counter*, kPollFailures> failures_{};
    std::array<Grade, 7> grades_{};  // by nozzle 1..6; [0]: a sale with no known nozzle
};

// What the HTTP layer reports of one answer.
struct AnswerFigures {
    std::string_view method;  // the route's, or a known verb, or "other"
    std::string_view route;   // the route's pattern, or "unmatched"
    int status = 0;
    double seconds = 0.0;
};

class Metrics {
public:
    explicit Metrics(const Config& config);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;
    Metrics(Metrics&&) = delete;
    Metrics& operator=(Metrics&&) = delete;

    // Null for a channel that is not configured.
    [[nodiscard]] const ChannelMetrics* Channel(int number) const;

    void Answered(const AnswerFigures& answer);

    // The registry's families and `extra` (figures read at scrape time), as
    // the Prometheus text format.
    [[nodiscard]] std::string Text(const std::vector<prometheus::MetricFamily>& extra) const;

private:
    std::shared_ptr<prometheus::Registry> registry_;
    std::map<int, ChannelMetrics> channels_;

    struct Http;
    std::unique_ptr<Http> http_;
};

// Scrape-time families: built by the forecourt from what it holds.
namespace metrics {

// A gauge family with one sample per label value.
prometheus::MetricFamily GaugeFamily(const std::string& name, const std::string& help,
                                     const std::string& label,
                                     const std::vector<std::pair<std::string, double>>& values);
// A plain gauge.
prometheus::MetricFamily Gauge(const std::string& name, const std::string& help, double value);

// One channel's line round trips: counts per bucket of the dispatcher's
// bounds (not cumulative, the last one above every bound) and their sum.
struct RoundTrips {
    int channel = 0;
    std::vector<std::uint64_t> buckets;
    double sumSeconds = 0.0;
};
prometheus::MetricFamily RoundTripFamily(const std::vector<RoundTrips>& channels);

}  // namespace metrics

}  // namespace vm30::forecourt
