// The forecourt service under its own polling and under API load, on
// simulated lines paced at 4800 bit/s (10 bit times a byte), 32 dispensers a
// channel, polling without a pause between sweeps.
//
//   Poll/1, Poll/20       the service's pollers on 1 and on 20 channels: the
//                         exchanges per second per channel against the wire
//                         bound of the bytes they really carried
//   ApiLoad               20 channels, one delivery running on each; the
//                         same window quiet, then with 50 clients (40 reading
//                         pumps at a bounded rate, 10 reading the event
//                         stream): request latency and the polling rate
//   Footprint             the vm30-forecourt program itself on 20 x 32
//                         dispensers, its lines served from this process:
//                         resident memory and CPU per channel
//   EmergencyStop/C/D     C channels of D dispensers (2 x 4, 20 x 32), a
//                         delivery running on each channel: the time from
//                         the emergency-stop request to the last stop
//                         frame on any wire, beside the wire bound (the
//                         stop exchanges a channel needs, back to back, at
//                         4800 bit/s, after the exchange it may be in)
//
// Counters go to Google Benchmark's JSON (--benchmark_out); scripts/bench
// turns them into the forecourt section of docs/performance.md. Each run
// measures for --seconds (default 5) after its pumps are online.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/SerialDispatcher.h"
#include "forecourt/SimulatedChannel.h"
#include "tests/forecourt/ForecourtRig.h"
#include "tests/forecourt/ServiceProcess.h"

namespace vm30::forecourt::bench {

namespace {

using test::ForecourtRig;
using test::json;
using test::Reply;
using test::WaitUntil;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDispensers = 32;
// One byte takes about 2.08 ms, so an exchange of 24 bytes, request and reply together, holds the
// line for 50 ms and a channel of such exchanges cannot pass 20 a second.
constexpr double kByteSeconds = 10.0 / 4800.0;
// Length of one measuring window. main sets it before the benchmarks run; after that it is only
// read.
double gSeconds = 5.0;

Config PacedConfig(int channels) {
    Config config = test::SimulatedConfig(channels, kDispensers, 1.0);
    config.simulation.pace = true;
    config.polling.intervalMs = 0;
    config.polling.offlineAfter = 3;
    config.service.logLevel = "error";
    // ApiLoad keeps 50 clients busy at once, 10 of them on event streams, so both limits lie above
    // what it opens: 96 over 50 and 32 over 10.
    config.service.threads = 96;
    config.service.maxEventStreams = 32;
    for (auto& channel : config.channels) {
        channel.retries = 0;  // every failure shows
    }
    return config;
}

// Exchanges and the bytes they put on the wire, per channel, from the
// dispatcher's own trace: the request as written, the reply as received.
struct WireCounts {
    // Indexed by channel number, which starts at 1, so slot 0 stays empty and 20 is the highest
    // channel that fits. The counters are atomic because Measure reads them while the service goes
    // on polling.
    std::array<std::atomic<std::uint64_t>, 21> exchanges{};
    std::array<std::atomic<std::uint64_t>, 21> bytes{};

    // The hook keeps a pointer to this object, so the counts must outlive the service; callers
    // declare them before the rig for that reason. An exchange is counted when its request goes
    // out, so one that gets no reply still counts and adds the request's bytes alone.
    void Hook(Forecourt& forecourt) {
        forecourt.SetTraceHook([this](const station::TraceEvent& event) {
            if (event.direction == station::TraceDirection::Sent) {
                exchanges[event.channel].fetch_add(1, std::memory_order_relaxed);
                bytes[event.channel].fetch_add(event.count, std::memory_order_relaxed);
            } else if (event.direction == station::TraceDirection::Received) {
                bytes[event.channel].fetch_add(event.count, std::memory_order_relaxed);
            }
        });
    }
};

// The result of one Measure call. All counts are differences over the window, not totals since the
// start.
struct Window {
    double seconds = 0.0;
    double rate = 0.0;   // exchanges per second, summed over channels
    double bound = 0.0;  // the wire bound of the same exchanges, summed
    std::uint64_t exchanges = 0;
    std::uint64_t failed = 0;
    std::uint64_t dispatcherExchanges = 0;  // the dispatcher's own count, a cross-check
};

// Returns the failures first and the exchanges second, each summed over all lines since the
// service began; Measure relies on that order when it subtracts two calls.
std::pair<std::uint64_t, std::uint64_t> LineTotals(const Forecourt& forecourt) {
    std::uint64_t failed = 0;
    std::uint64_t exchanges = 0;
    for (const auto& stats : forecourt.LineStats()) {
        failed += stats.timeouts + stats.shortReplies + stats.rejected + stats.ioErrors;
        exchanges += stats.exchanges;
    }
    return {failed, exchanges};
}

Window Measure(const WireCounts& counts, const Forecourt& forecourt, int channels) {
    // The counters are read right at the window's ends, the line totals
    // outside it: anything slow in between would stretch the counts over a
    // longer time than the window says.
    const auto before = LineTotals(forecourt);
    std::vector<std::uint64_t> exchanges(22);
    std::vector<std::uint64_t> bytes(22);
    const auto last = static_cast<std::size_t>(channels);
    const auto start = Steady::now();
    for (std::size_t c = 1; c <= last; ++c) {
        exchanges[c] = counts.exchanges[c].load();
        bytes[c] = counts.bytes[c].load();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(gSeconds));
    std::vector<std::uint64_t> exchangesAfter(22);
    std::vector<std::uint64_t> bytesAfter(22);
    for (std::size_t c = 1; c <= last; ++c) {
        exchangesAfter[c] = counts.exchanges[c].load();
        bytesAfter[c] = counts.bytes[c].load();
    }
    Window window;
    window.seconds = std::chrono::duration<double>(Steady::now() - start).count();
    for (std::size_t c = 1; c <= last; ++c) {
        const auto n = static_cast<double>(exchangesAfter[c] - exchanges[c]);
        const auto b = static_cast<double>(bytesAfter[c] - bytes[c]);
        window.exchanges += static_cast<std::uint64_t>(n);
        window.rate += n / window.seconds;
        window.bound += b > 0 ? n / (b * kByteSeconds) : 0.0;
    }
    const auto after = LineTotals(forecourt);
    window.failed = after.first - before.first;
    window.dispatcherExchanges = after.second - before.second;
    return window;
}

// Must succeed before the first Measure, so that the traffic of bringing pumps online stays out of
// the window. Gives up after 120 s, and the caller then skips its benchmark.
bool Settled(const ForecourtRig& rig) {
    if (!rig.WaitAllOnline(120s)) {
        return false;
    }
    std::this_thread::sleep_for(5s);  // prices go out after each pump's first poll
    return true;
}

// Left by Poll/1 for Poll/20, which works because the argument 1 is registered first. If Poll/1
// was filtered out or skipped it stays 0, and Poll/20 then leaves out the comparison.
double gOneChannelRate = 0.0;

// The benchmarks are registered with manual time, so each iteration has to hand over its own
// duration; here it is the window's measured length.
void Report(benchmark::State& state, const Window& w, int channels) {
    state.SetIterationTime(w.seconds);
    state.counters["channels"] = channels;
    state.counters["exchanges"] = static_cast<double>(w.exchanges);
    state.counters["failed"] = static_cast<double>(w.failed);
    state.counters["dispatcher_exchanges"] = static_cast<double>(w.dispatcherExchanges);
    state.counters["rate_per_s"] = w.rate;
    state.counters["rate_per_channel"] = w.rate / channels;
    state.counters["wire_bound_per_s"] = w.bound;
    state.counters["of_wire_bound"] = w.bound > 0 ? w.rate / w.bound : 0.0;
}

void Poll(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    WireCounts counts;
    ForecourtRig rig(PacedConfig(channels), [&](Forecourt& f) { counts.Hook(f); });
    if (!Settled(rig)) {
        state.SkipWithError("the pumps did not come online");
        return;
    }
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
        const Window w = Measure(counts, rig.Service(), channels);
        Report(state, w, channels);
        if (channels == 1) {
            gOneChannelRate = w.rate;
        } else if (gOneChannelRate > 0) {
            state.counters["of_n_x_one_channel"] = w.rate / (channels * gOneChannelRate);
        }
    }
}

// --- API under load ----------------------------------------------------------

struct Latencies {
    // Guards only the ms vector, which the pump readers fill as they finish; the two counters are
    // atomic and need no lock.
    std::mutex mutex;
    std::vector<double> ms;
    std::atomic<std::uint64_t> errors{0};
    std::atomic<std::uint64_t> events{0};
};

// Reads all pumps, or one pump, ten times a second, timing each answer.
void PumpReader(const ForecourtRig& rig, int index, const std::atomic<bool>& stop, Latencies& out) {
    auto client = rig.Client();
    client->set_keep_alive(true);
    // Samples stay in the thread until it stops, so that readers do not wait for each other's lock
    // between timed requests.
    std::vector<double> own;
    auto next = Steady::now();
    for (int i = 0; !stop.load(); ++i) {
        // The index shifts the alternation, so at the same turn half the readers ask for the list
        // and half for one pump. Reader 3 asks for /4/1 at turn 0, the whole list at turn 1 and
        // /6/3 at turn 2.
        const std::string path = (i + index) % 2 == 0
                                     ? std::string("/api/v1/pumps")
                                     : "/api/v1/pumps/" + std::to_string(1 + (i + index) % 20) +
                                           "/" + std::to_string(1 + i % kDispensers);
        const auto start = Steady::now();
        const auto result = client->Get(path.c_str());
        // A failed request is timed too, so its duration enters the percentiles as well as the
        // error count.
        own.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
        if (!result || result->status != 200) {
            out.errors.fetch_add(1);
        }
        // Deadlines advance by a fixed 100 ms from the start, whatever the answer took. After a
        // 250 ms answer the overdue deadlines return at once and the reader catches up, which
        // keeps the mean rate at ten a second where the answers allow it.
        next += 100ms;
        std::this_thread::sleep_until(next);
    }
    const std::lock_guard lock(out.mutex);
    out.ms.insert(out.ms.end(), own.begin(), own.end());
}

void EventReader(const ForecourtRig& rig, const std::atomic<bool>& stop, Latencies& out) {
    auto client = rig.Client();
    // A silent stream ends the request after 2 s, so the loop gets to look at the stop flag and
    // the join in ApiLoad does not wait for the next event.
    client->set_read_timeout(2, 0);
    while (!stop.load()) {
        client->Get("/api/v1/events", [&](const char* data, std::size_t length) {
            // Counts chunks that hold at least one line end, not lines: a chunk with three adds 1,
            // a chunk with none adds 0.
            out.events.fetch_add(
                static_cast<std::uint64_t>(std::count(data, data + length, '\n') > 0 ? 1 : 0));
            // Returning false makes the client drop the stream, which ends the Get call.
            return !stop.load();
        });
    }
}

// Sorts its own copy and picks an existing sample, rounding the rank down without interpolation:
// of 5 values, p = 0.99 gives index 3, the second largest, and p = 1.0 the largest. No samples
// give 0.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

void ApiLoad(benchmark::State& state) {
    constexpr int kChannels = 20;
    WireCounts counts;
    ForecourtRig rig(PacedConfig(kChannels), [&](Forecourt& f) { counts.Hook(f); });
    if (!Settled(rig)) {
        state.SkipWithError("the pumps did not come online");
        return;
    }
    // A delivery on every channel, so that the streams carry progress.
    for (int c = 1; c <= kChannels; ++c) {
        rig.Post("/api/v1/pumps/" + std::to_string(c) + "/1/authorize", R"({"volume": 950})");
    }
    std::this_thread::sleep_for(1s);
    Forecourt& service = rig.Service();
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
        const Window quiet = Measure(counts, service, kChannels);
        Latencies latencies;
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int i = 0; i < 40; ++i) {
            clients.emplace_back([&, i] { PumpReader(rig, i, stop, latencies); });
        }
        for (int i = 0; i < 10; ++i) {
            clients.emplace_back([&] { EventReader(rig, stop, latencies); });
        }
        std::this_thread::sleep_for(1s);
        const Window loaded = Measure(counts, service, kChannels);
        stop.store(true);
        for (auto& t : clients) {
            t.join();
        }
        Report(state, loaded, kChannels);
        state.counters["quiet_rate_per_s"] = quiet.rate;
        state.counters["quiet_of_wire_bound"] = quiet.bound > 0 ? quiet.rate / quiet.bound : 0;
        state.counters["rate_change"] = loaded.rate / quiet.rate - 1.0;
        state.counters["requests"] = static_cast<double>(latencies.ms.size());
        state.counters["request_errors"] = static_cast<double>(latencies.errors.load());
        state.counters["event_chunks"] = static_cast<double>(latencies.events.load());
        state.counters["p50_ms"] = Percentile(latencies.ms, 0.50);
        state.counters["p99_ms"] = Percentile(latencies.ms, 0.99);
        state.counters["max_ms"] = Percentile(latencies.ms, 1.0);
    }
}

// --- The program's own footprint ---------------------------------------------

std::string ConfigText(const std::vector<std::string>& devices, int port) {
    std::ostringstream text;
    text << "[service]\nport = " << port << "\nlog_level = \"error\"\n"
         << "[polling]\ninterval_ms = 0\n";
    for (std::size_t c = 0; c < devices.size(); ++c) {
        text << "[[channel]]\nnumber = " << c + 1 << "\ndevice = \"" << devices[c]
             << "\"\ndispensers = [";
        for (int d = 1; d <= kDispensers; ++d) {
            text << d << (d < kDispensers ? ", " : "]\n");
        }
        // In TOML a nested table array belongs to the last channel table above it, so the nozzles
        // have to be written before the next channel begins.
        text << "[[channel.nozzle]]\nnumber = 1\ngrade = \"A-95\"\nprices = [52.3, 53.1]\n"
             << "[[channel.nozzle]]\nnumber = 2\ngrade = \"A-92\"\nprices = [48.9, 49.5]\n";
    }
    return text.str();
}

// Resident kilobytes and CPU seconds (user + system) of a process.
std::pair<double, double> Usage(pid_t pid) {
    double rssKb = 0.0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of the label; strtod then passes over the blanks and stops
            // at the unit.
            rssKb = std::strtod(line.c_str() + 6, nullptr);
        }
    }
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself hold blanks or parentheses, so the split starts
    // after the last closing one. The process state is then f[0], and user and system time are
    // f[11] and f[12].
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f(std::istream_iterator<std::string>(fields), {});
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Both times are in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s. If the process is
    // gone there are too few fields, and the CPU time is given as 0.
    const double cpu = f.size() > 12 ? (std::stod(f[11]) + std::stod(f[12])) / ticks : 0.0;
    return {rssKb, cpu};
}

void Footprint(benchmark::State& state) {
    constexpr int kChannels = 20;
    const test::TempDir dir;
    std::vector<std::unique_ptr<SimulatedChannel>> lines;
    std::vector<std::string> devices;
    for (int c = 0; c < kChannels; ++c) {
        SimulationOptions options;
        for (int d = 1; d <= kDispensers; ++d) {
            options.dispensers.push_back(d);
        }
        options.pace = true;
        lines.push_back(StartSimulatedChannel(options));
        devices.push_back(lines.back()->DevicePath());
    }
    const int port = test::FreePort();
    std::ofstream(dir / "forecourt.toml") << ConfigText(devices, port);
    test::ServiceProcess service(dir / "forecourt.toml", dir.Path().string(), dir / "log");
    const pid_t pid = service.Pid();
    const auto online = [&] {
        std::ifstream file(dir / "forecourt.token");
        std::string token;
        std::getline(file, token);
        httplib::Client client("127.0.0.1", port);
        client.set_bearer_token_auth(token.c_str());
        const auto reply = ForecourtRig::Of(client.Get("/api/v1/pumps"));
        if (reply.status != 200) {
            return false;
        }
        for (const auto& pump : reply.body["pumps"]) {
            if (!pump["online"].get<bool>()) {
                return false;
            }
        }
        return reply.body["pumps"].size() == static_cast<std::size_t>(kChannels) * kDispensers;
    };
    if (!WaitUntil(online, 120s)) {
        state.SkipWithError("the service's pumps did not come online");
        return;
    }
    std::this_thread::sleep_for(2s);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
        const auto [rssBefore, cpuBefore] = Usage(pid);
        const auto start = Steady::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(gSeconds));
        const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
        const auto [rss, cpu] = Usage(pid);
        state.SetIterationTime(seconds);
        state.counters["dispensers"] = kChannels * kDispensers;
        state.counters["rss_mb"] = std::max(rss, rssBefore) / 1024.0;
        state.counters["cpu_percent_per_channel"] = 100.0 * (cpu - cpuBefore) / seconds / kChannels;
    }
}

// --- Emergency stop ------------------------------------------------------------

constexpr std::uint8_t kStopCode = 0x03;

// The stop frames the dispatcher writes, and the bytes of their exchanges.
struct StopTrace {
    std::mutex mutex;
    bool armed = false;
    Steady::time_point last{};
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;         // stop requests and their replies
    std::uint64_t longestOther = 0;  // the longest other exchange seen (bytes)
    std::array<bool, 21> stopPending{};
    std::array<std::uint64_t, 21> sentBytes{};

    void Hook(Forecourt& forecourt) {
        forecourt.SetTraceHook([this](const station::TraceEvent& event) {
            const std::lock_guard lock(mutex);
            if (event.direction == station::TraceDirection::Sent) {
                const bool stop = event.count > 2 && event.bytes[2] == kStopCode;
                stopPending[event.channel] = stop;
                sentBytes[event.channel] = event.count;
                if (stop && armed) {
                    last = std::max(last, event.time);
                    ++frames;
                    bytes += event.count;
                }
            } else if (event.direction == station::TraceDirection::Received) {
                if (stopPending[event.channel] && armed) {
                    bytes += event.count;
                } else if (!stopPending[event.channel]) {
                    longestOther = std::max(longestOther, sentBytes[event.channel] + event.count);
                }
            }
        });
    }
};

void EmergencyStop(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const int dispensers = static_cast<int>(state.range(1));
    Config config = PacedConfig(channels);
    for (auto& channel : config.channels) {
        channel.dispensers.resize(static_cast<std::size_t>(dispensers));
    }
    config.polling.intervalMs = 20;
    StopTrace trace;
    ForecourtRig rig(config, [&](Forecourt& f) { trace.Hook(f); });
    if (!Settled(rig)) {
        state.SkipWithError("the pumps did not come online");
        return;
    }
    std::vector<double> measured;
    std::vector<double> bounds;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop idiom
        for (int c = 1; c <= channels; ++c) {
            rig.Post("/api/v1/pumps/" + std::to_string(c) + "/1/authorize", "{}");
        }
        std::this_thread::sleep_for(300ms);
        {
            const std::lock_guard lock(trace.mutex);
            trace.armed = true;
            trace.frames = 0;
            trace.bytes = 0;
            trace.last = {};
        }
        const auto start = Steady::now();
        const Reply reply = rig.Post("/api/v1/emergency-stop", "");
        const auto answered = Steady::now();
        std::uint64_t frames = 0;
        std::uint64_t bytes = 0;
        std::uint64_t other = 0;
        Steady::time_point last{};
        {
            const std::lock_guard lock(trace.mutex);
            trace.armed = false;
            frames = trace.frames;
            bytes = trace.bytes;
            other = trace.longestOther;
            last = trace.last;
        }
        if (reply.status != 200 || frames == 0) {
            state.SkipWithError("the emergency stop did not go out");
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(last - start).count();
        // Each channel's stops go one after another; the channels at once.
        const double perChannelBytes = static_cast<double>(bytes) / channels;
        const double bound = (perChannelBytes + static_cast<double>(other)) * kByteSeconds * 1000.0;
        measured.push_back(ms);
        bounds.push_back(bound);
        state.SetIterationTime(std::chrono::duration<double>(answered - start).count());
        state.counters["stop_frames"] = static_cast<double>(frames);
        state.counters["answer_ms"] =
            std::chrono::duration<double, std::milli>(answered - start).count();
        rig.Post("/api/v1/emergency-stop/release", "");
        for (int c = 1; c <= channels; ++c) {  // the suspended deliveries end
            rig.Post("/api/v1/pumps/" + std::to_string(c) + "/1/stop", "");
        }
        std::this_thread::sleep_for(300ms);
    }
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0.0;
        for (const double x : v) {
            sum += x;
        }
        return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
    };
    state.counters["channels"] = channels;
    state.counters["dispensers"] = dispensers;
    state.counters["last_stop_ms_mean"] = mean(measured);
    state.counters["last_stop_ms_max"] = *std::max_element(measured.begin(), measured.end());
    state.counters["wire_bound_ms"] = mean(bounds);
    state.counters["of_wire_bound"] = mean(bounds) > 0 ? mean(measured) / mean(bounds) : 0.0;
}

BENCHMARK(Poll)->Arg(1)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(ApiLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(Footprint)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(EmergencyStop)
    ->Args({2, 4})
    ->Args({20, 32})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace vm30::forecourt::bench

int main(int argc, char** argv) {
    // --seconds N is ours; the rest is Google Benchmark's.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            // Taken out together with its value, because the library would reject it as unknown. A
            // last --seconds without a value is passed on and so ends in exit code 2.
            vm30::forecourt::bench::gSeconds = std::strtod(argv[++i], nullptr);
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    vm30::forecourt::log::SetLevel("error");
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
