// The service's counters on prometheus-cpp's registry, and the scrape text.
#include "forecourt/Metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <limits>
#include <utility>

#include "dispatcher/FailureCodes.h"
#include "dispatcher/SerialDispatcher.h"

namespace vm30::forecourt {

namespace {

using station::Code;
using station::Failure;

constexpr std::array<PollFailure, kPollFailures> kAllFailures = {
    PollFailure::NoReply,     PollFailure::ShortReply,   PollFailure::Rejected,
    PollFailure::WrongLength, PollFailure::ForeignReply, PollFailure::IoError,
    PollFailure::LineNotOpen, PollFailure::LineInUse,    PollFailure::Other};

constexpr std::string_view kNoGrade = "unknown";

// From a fast answer on the network thread to a command that waits for a
// dispenser (up to the command timeout).
const prometheus::Histogram::BucketBoundaries kHttpBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

}  // namespace

std::string_view PollFailureName(PollFailure kind) {
    switch (kind) {
        case PollFailure::NoReply:
            return "no_reply";
        case PollFailure::ShortReply:
            return "short_reply";
        case PollFailure::Rejected:
            return "rejected";
        case PollFailure::WrongLength:
            return "wrong_length";
        case PollFailure::ForeignReply:
            return "foreign_reply";
        case PollFailure::IoError:
            return "io_error";
        case PollFailure::LineNotOpen:
            return "line_not_open";
        case PollFailure::LineInUse:
            return "line_in_use";
        case PollFailure::Other:
            break;
    }
    return "other";
}

PollFailure PollFailureOf(std::int32_t code) {
    if (station::IsRejectedWithVerdict(code) || code == Code(Failure::RejectedWithoutVerdict)) {
        return PollFailure::Rejected;
    }
    static constexpr std::pair<Failure, PollFailure> kKinds[] = {
        {Failure::NoReply, PollFailure::NoReply},
        {Failure::ShortReply, PollFailure::ShortReply},
        {Failure::WrongLength, PollFailure::WrongLength},
        {Failure::ForeignReply, PollFailure::ForeignReply},
        {Failure::IoError, PollFailure::IoError},
        {Failure::LineNotOpen, PollFailure::LineNotOpen},
        {Failure::LineInUse, PollFailure::LineInUse},
    };
    for (const auto& [failure, kind] : kKinds) {
        if (code == Code(failure)) {
            return kind;
        }
    }
    return PollFailure::Other;
}

void ChannelMetrics::Polled() const { polls_->Increment(); }

void ChannelMetrics::PollFailed(PollFailure kind) const {
    failures_[static_cast<std::size_t>(kind)]->Increment();
}

void ChannelMetrics::Sold(std::optional<int> nozzle, double volume, double money) const {
    const std::size_t index = nozzle && *nozzle >= 1 && *nozzle < static_cast<int>(grades_.size())
                                  ? static_cast<std::size_t>(*nozzle)
                                  : 0;
    const Grade& grade = grades_[index].count != nullptr ? grades_[index] : grades_[0];
    grade.count->Increment();
    grade.volume->Increment(volume);
    grade.money->Increment(money);
}

// The HTTP counters by route and status: made on first use (a status is
// known only when it is answered), looked up by the labels' text.
struct Metrics::Http {
    prometheus::Family<prometheus::Counter>& requests;
    prometheus::Family<prometheus::Histogram>& durations;
    std::mutex mutex;
    std::map<std::tuple<std::string, std::string, int>, prometheus::Counter*, std::less<>> counters;
    std::map<std::string, prometheus::Histogram*, std::less<>> histograms;
};

Metrics::Metrics(const Config& config) : registry_(std::make_shared<prometheus::Registry>()) {
    auto& polls = prometheus::BuildCounter()
                      .Name("vm30_polls_total")
                      .Help("Polls of a dispenser's state, by channel")
                      .Register(*registry_);
    auto& failures = prometheus::BuildCounter()
                         .Name("vm30_poll_failures_total")
                         .Help("Polls that failed, by channel and kind of failure")
                         .Register(*registry_);
    auto& sales = prometheus::BuildCounter()
                      .Name("vm30_sales_total")
                      .Help("Sales recorded, by grade")
                      .Register(*registry_);
    auto& volume = prometheus::BuildCounter()
                       .Name("vm30_sales_volume_litres_total")
                       .Help("Volume of the sales recorded, by grade")
                       .Register(*registry_);
    auto& money = prometheus::BuildCounter()
                      .Name("vm30_sales_money_total")
                      .Help("Money of the sales recorded, by grade")
                      .Register(*registry_);
    http_ = std::unique_ptr<Http>(
        new Http{prometheus::BuildCounter()
                     .Name("vm30_http_requests_total")
                     .Help("HTTP requests answered, by method, route pattern and status")
                     .Register(*registry_),
                 prometheus::BuildHistogram()
                     .Name("vm30_http_request_duration_seconds")
                     .Help("Time from a request's header to its answer, by route pattern")
                     .Register(*registry_),
                 {},
                 {},
                 {}});

    // Every grade's counters exist from the start, at zero, so a rate over
    // them is defined before the first sale.
    std::map<std::string, ChannelMetrics::Grade> grades;
    const auto gradeOf = [&](const std::string& name) {
        auto [it, added] = grades.try_emplace(name);
        if (added) {
            it->second = {&sales.Add({{"grade", name}}), &volume.Add({{"grade", name}}),
                          &money.Add({{"grade", name}})};
        }
        return it->second;
    };
    const ChannelMetrics::Grade none = gradeOf(std::string(kNoGrade));
    for (const auto& channel : config.channels) {
        ChannelMetrics& figures = channels_[channel.number];
        const std::string number = std::to_string(channel.number);
        figures.polls_ = &polls.Add({{"channel", number}});
        for (const PollFailure kind : kAllFailures) {
            figures.failures_[static_cast<std::size_t>(kind)] =
                &failures.Add({{"channel", number}, {"kind", std::string(PollFailureName(kind))}});
        }
        figures.grades_.fill(none);
        for (const auto& nozzle : channel.nozzles) {
            figures.grades_[static_cast<std::size_t>(nozzle.number)] = gradeOf(nozzle.grade);
        }
    }
}

Metrics::~Metrics() = default;

const ChannelMetrics* Metrics::Channel(int number) const {
    const auto found = channels_.find(number);
    return found != channels_.end() ? &found->second : nullptr;
}

void Metrics::Answered(const AnswerFigures& answer) {
    Http& http = *http_;
    const std::lock_guard lock(http.mutex);
    // Owned strings: a tuple of views does not compare with the keys in
    // every standard library (clang's with libstdc++ 12 refuses it).
    auto key =
        std::make_tuple(std::string(answer.method), std::string(answer.route), answer.status);
    auto counter = http.counters.find(key);
    if (counter == http.counters.end()) {
        auto& made = http.requests.Add({{"method", std::get<0>(key)},
                                        {"route", std::get<1>(key)},
                                        {"status", std::to_string(answer.status)}});
        counter = http.counters.emplace(std::move(key), &made).first;
    }
    counter->second->Increment();
    auto histogram = http.histograms.find(answer.route);
    if (histogram == http.histograms.end()) {
        auto& made = http.durations.Add({{"route", std::string(answer.route)}}, kHttpBounds);
        histogram = http.histograms.emplace(std::string(answer.route), &made).first;
    }
    histogram->second->Observe(answer.seconds);
}

std::string Metrics::Text(const std::vector<prometheus::MetricFamily>& extra) const {
    std::vector<prometheus::MetricFamily> families = registry_->Collect();
    families.insert(families.end(), extra.begin(), extra.end());
    return prometheus::TextSerializer().Serialize(families);
}

namespace metrics {

prometheus::MetricFamily GaugeFamily(const std::string& name, const std::string& help,
                                     const std::string& label,
                                     const std::vector<std::pair<std::string, double>>& values) {
    prometheus::MetricFamily family{name, help, prometheus::MetricType::Gauge, {}};
    for (const auto& [value, figure] : values) {
        prometheus::ClientMetric metric;
        metric.label.push_back({label, value});
        metric.gauge.value = figure;
        family.metric.push_back(std::move(metric));
    }
    return family;
}

prometheus::MetricFamily Gauge(const std::string& name, const std::string& help, double value) {
    prometheus::MetricFamily family{name, help, prometheus::MetricType::Gauge, {}};
    prometheus::ClientMetric metric;
    metric.gauge.value = value;
    family.metric.push_back(std::move(metric));
    return family;
}

prometheus::MetricFamily RoundTripFamily(const std::vector<RoundTrips>& channels) {
    prometheus::MetricFamily family{
        "vm30_line_round_trip_seconds",
        "Round trip of the accepted replies on each channel's line, from the request's write "
        "to the reply's last byte",
        prometheus::MetricType::Histogram,
        {}};
    for (const auto& line : channels) {
        prometheus::ClientMetric metric;
        metric.label.push_back({"channel", std::to_string(line.channel)});
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < line.buckets.size(); ++i) {
            cumulative += line.buckets[i];
            const double bound =
                i < station::kRoundTripBounds.size()
                    ? std::chrono::duration<double>(station::kRoundTripBounds[i]).count()
                    : std::numeric_limits<double>::infinity();
            metric.histogram.bucket.push_back({cumulative, bound});
        }
        metric.histogram.sample_count = cumulative;
        metric.histogram.sample_sum = line.sumSeconds;
        family.metric.push_back(std::move(metric));
    }
    return family;
}

}  // namespace metrics

}  // namespace vm30::forecourt
