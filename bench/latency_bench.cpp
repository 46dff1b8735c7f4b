// Line efficiency behind a USB adapter's latency timer: the module loaded
// by name over the station's serial dispatcher and pseudo-terminals whose
// far side is the simulator paced at 4800 bit/s, with the adapter model
// holding reply bytes until its next tick (0, 1 and 16 ms).
//
// A run polls the 32 dispensers of each channel round robin (state polls,
// and a delivery readout for every fourth, rotating) until every channel
// has made at least --exchanges exchanges; on 1 channel, then on N channels
// at once (one thread each, one driver object, one dispatcher). Per run:
// each channel's ratio of wire time to wall time; the aggregate rate
// against N x the 1-channel rate; wake-ups per exchange from the
// dispatcher's statistics; the dispatcher's CPU per exchange, the polling
// thread's CPU clock around each Transfer (user and kernel time), and the
// thread's kernel time over the run. Min and median over the runs.
// Writes JSON (--out) for scripts/bench.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/BenchArguments.h"
#include "bench/WireMeter.h"
#include "dispatcher/SerialDispatcher.h"
#include "driver/VM30.h"
#include "simulator/Line.h"
#include "simulator/PtyServer.h"
#include "tests/support/LoadedModule.h"

namespace vm30::bench {

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kBitRate = 4800;
constexpr int kBitsPerByte = 10;
// Sets up both the simulated lines and the driver, so the two ends of a line are built from the
// same value.
constexpr std::uint8_t kConfig = 0x01;

// At 10 bits a byte and 4800 bit/s, 480 bytes take one second and 48 bytes 0.1 s.
double WireSeconds(std::uint64_t bytes) {
    return static_cast<double>(bytes) * kBitsPerByte / kBitRate;
}

// The calling thread's system (kernel) time so far.
std::int64_t ThreadSystemNs() {
    // Covers the calling thread only, so the two readings of a difference must come from the same
    // thread.
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<std::int64_t>(usage.ru_stime.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(usage.ru_stime.tv_usec) * 1'000;
}

// User and kernel time together. The clock stands still while the thread sleeps, so waiting for a
// reply costs nothing here.
std::int64_t ThreadCpuNs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The polling thread's CPU time inside the dispatcher's Transfer, per
// channel; the driver's own work around it is not counted.
class CpuMeter final : public station::ForwardingDispatcher {
public:
    using station::ForwardingDispatcher::ForwardingDispatcher;

    // A running total since construction; PollChannel subtracts two readings. The slots are not
    // atomic: each is written and read by the one thread that polls its channel during a run.
    [[nodiscard]] std::int64_t Nanoseconds(std::uint8_t channel) const {
        return slots_[channel % slots_.size()].ns;
    }

    // Passes the call on unchanged and adds the CPU time it took. main puts the wire meter beneath
    // this object, so the meter's own small cost is part of the figure.
    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        const std::int64_t start = ThreadCpuNs();
        const std::int32_t result =
            target_.Transfer(channel, frame, frameLength, reply, replyLength);
        slots_[channel % slots_.size()].ns += ThreadCpuNs() - start;
        return result;
    }

private:
    // Each slot gets 64 bytes of its own, so threads on neighbouring channels do not slow each
    // other down by writing to the same cache line.
    struct alignas(64) Slot {
        std::int64_t ns = 0;
    };
    std::array<Slot, 21> slots_{};
};

// Defaults for a run without options. ParseArguments checks the ranges after reading the command
// line, and the rest of the program relies on them.
struct Settings {
    std::vector<int> latencies = {0, 1, 16};
    int channels = 20;
    int repetitions = 5;
    int exchanges = 300;  // per channel and run, at least
    std::string label = "all cores";
    std::string out;
};

// One channel's share of a run.
struct ChannelRun {
    std::uint64_t exchanges = 0;
    std::uint64_t bytes = 0;
    std::uint64_t failures = 0;
    std::uint64_t wakeups = 0;
    std::uint64_t attempts = 0;  // exchanges and retries, as the dispatcher counts them
    std::int64_t cpuNs = 0;
    std::int64_t systemNs = 0;  // the polling thread's kernel time over the run
    // Divisor of both Rate and Ratio. It is above zero because a run asks for at least one
    // exchange and therefore polls at least one sweep.
    double elapsed = 0;

    [[nodiscard]] double Rate() const { return static_cast<double>(exchanges) / elapsed; }
    // 480 bytes need 1 s on the wire; if the run took 1.25 s the ratio is 0.8, and the missing 0.2
    // is time the line stood idle.
    [[nodiscard]] double Ratio() const { return WireSeconds(bytes) / elapsed; }
};

// Owns nothing: the pointers refer to objects in main, which outlive every run, and all polling
// threads share them.
struct Rig {
    WireMeter* meter;
    CpuMeter* cpu;
    station::SerialDispatcher* dispatcher;
    TVM30* driver;
};

// Runs on the channel's own thread, which the CPU readings depend on. Meter, statistics and CPU
// totals go on counting from run to run, so each figure is the difference between a reading before
// the loop and one after it.
ChannelRun PollChannel(const Rig& rig, std::uint8_t channel, int exchanges) {
    const WireCount before = rig.meter->Count(channel);
    const auto statsBefore = rig.dispatcher->Statistics(channel);
    const std::int64_t cpuBefore = rig.cpu->Nanoseconds(channel);
    const std::int64_t systemBefore = ThreadSystemNs();
    const Steady::time_point start = Steady::now();
    // The target is checked only between sweeps, so every dispenser is polled equally often and a
    // run may overshoot. If each call made one exchange, a sweep would add 32 + 8 = 40, and a
    // target of 300 would end after eight sweeps at 320.
    for (int sweep = 0; rig.meter->Count(channel).exchanges - before.exchanges <
                        static_cast<std::uint64_t>(exchanges);
         ++sweep) {
        for (int dispenser = 1; dispenser <= kDispenserCount; ++dispenser) {
            // An error costs only the rest of this dispenser's turn: if the state poll throws, its
            // readout is skipped and the sweep goes on with the next one.
            try {
                DispenserState state{};
                rig.driver->GetState(channel, static_cast<std::uint8_t>(dispenser), 0, state);
                // Sweep 0 reads out dispensers 4, 8 and so on up to 32, sweep 1 reads 3, 7 up to
                // 31; after four sweeps each has had one readout.
                if ((dispenser + sweep) % 4 == 0) {
                    double money = 0;
                    static_cast<void>(rig.driver->ReadDelivery(channel, dispenser, money));
                }
            } catch (const Exception&) {  // NOLINT(bugprone-empty-catch): counted by the meter
            }
        }
    }
    ChannelRun run;
    // Taken first after the loop, so that reading the other counters does not lengthen the run.
    run.elapsed = std::chrono::duration<double>(Steady::now() - start).count();
    const WireCount after = rig.meter->Count(channel);
    const auto statsAfter = rig.dispatcher->Statistics(channel);
    run.exchanges = after.exchanges - before.exchanges;
    run.bytes = after.bytes - before.bytes;
    run.failures = after.failures - before.failures;
    run.wakeups = statsAfter.wakeups - statsBefore.wakeups;
    // Retries are added because they cause wake-ups too; Figures divides the wake-ups by this
    // number and not by the meter's exchanges.
    run.attempts =
        (statsAfter.exchanges + statsAfter.retries) - (statsBefore.exchanges + statsBefore.retries);
    run.cpuNs = rig.cpu->Nanoseconds(channel) - cpuBefore;
    run.systemNs = ThreadSystemNs() - systemBefore;
    return run;
}

// Starts one thread per channel, numbered from 1, and returns when the slowest has reached its
// target. Each channel stops on its own, so near the end fewer lines may be busy.
std::vector<ChannelRun> RunOnce(const Rig& rig, int channels, int exchanges) {
    std::vector<ChannelRun> runs(static_cast<std::size_t>(channels));
    // Holds every thread until the last one has been created; otherwise the first channels would
    // poll for a while without competition.
    std::latch ready(channels);
    std::vector<std::thread> threads;
    threads.reserve(runs.size());
    for (int i = 0; i < channels; ++i) {
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            // Each thread writes only its own element and the vector is never resized, so no lock
            // is needed; the joins make the results visible to the caller.
            runs[static_cast<std::size_t>(i)] =
                PollChannel(rig, static_cast<std::uint8_t>(i + 1), exchanges);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return runs;
}

// A run boiled down to the figures the report compares.
struct RunFigures {
    double rate = 0;      // sum of the channels' rates, exchanges/s
    double ratio = 0;     // mean of the channels' wire/wall ratios
    double worst = 0;     // the lowest channel's ratio
    double wakeups = 0;   // per exchange
    double cpuUs = 0;     // dispatcher CPU per exchange, microseconds
    double systemUs = 0;  // of the polling thread's CPU, kernel time per exchange
    std::uint64_t exchanges = 0;
    std::uint64_t failures = 0;
};

// Folds the channels of one run into a single set of figures. Rates are added, each over its own
// channel's time, while ratios are averaged, so two channels at 20 a second and ratio 0.9 give 40
// and 0.9.
RunFigures Figures(const std::vector<ChannelRun>& runs) {
    RunFigures f;
    // Starts far above any ratio, so the first channel replaces it.
    f.worst = 1e9;
    std::uint64_t wakeups = 0;
    std::uint64_t attempts = 0;
    std::int64_t cpu = 0;
    std::int64_t system = 0;
    for (const ChannelRun& r : runs) {
        f.rate += r.Rate();
        f.ratio += r.Ratio() / static_cast<double>(runs.size());
        f.worst = std::min(f.worst, r.Ratio());
        f.exchanges += r.exchanges;
        f.failures += r.failures;
        wakeups += r.wakeups;
        attempts += r.attempts;
        cpu += r.cpuNs;
        system += r.systemNs;
    }
    f.wakeups = attempts > 0 ? static_cast<double>(wakeups) / static_cast<double>(attempts) : 0;
    // Nanoseconds to microseconds, shared among the exchanges of all channels: 32,000,000 ns over
    // 320 exchanges are 100 us. A run without exchanges gives 0.
    const auto perExchangeUs = [&](std::int64_t ns) {
        return f.exchanges > 0 ? static_cast<double>(ns) / 1000.0 / static_cast<double>(f.exchanges)
                               : 0;
    };
    f.cpuUs = perExchangeUs(cpu);
    f.systemUs = perExchangeUs(system);
    return f;
}

// Writes one named array with a value per run, in run order. The member pointer selects the
// figure, so the same loop serves all six.
void WriteRuns(std::FILE* out, const char* field, const std::vector<RunFigures>& runs,
               double RunFigures::*member) {
    std::fprintf(out, "\"%s\": [", field);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::fprintf(out, "%s%.6g", i > 0 ? ", " : "", runs[i].*member);
    }
    std::fprintf(out, "]");
}

// The repetitions of one combination of adapter latency, in milliseconds, and number of channels.
struct Case {
    int latency;
    int channels;
    std::vector<RunFigures> runs;
};

void WriteJson(const Settings& settings, const std::vector<Case>& cases) {
    std::FILE* out = std::fopen(settings.out.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "latency bench: cannot write %s\n", settings.out.c_str());
        return;
    }
    std::fprintf(out, "{\"label\": \"%s\", \"exchanges_per_channel\": %d, \"cases\": [\n",
                 settings.label.c_str(), settings.exchanges);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Exchanges and failures are written as one total over the runs, while the arrays below
        // keep each run apart.
        std::uint64_t exchanges = 0;
        std::uint64_t failures = 0;
        for (const RunFigures& r : c.runs) {
            exchanges += r.exchanges;
            failures += r.failures;
        }
        std::fprintf(out,
                     "  {\"latency_ms\": %d, \"channels\": %d, \"exchanges\": %llu, "
                     "\"failures\": %llu, ",
                     c.latency, c.channels, static_cast<unsigned long long>(exchanges),
                     static_cast<unsigned long long>(failures));
        WriteRuns(out, "rate", c.runs, &RunFigures::rate);
        std::fprintf(out, ", ");
        WriteRuns(out, "ratio", c.runs, &RunFigures::ratio);
        std::fprintf(out, ", ");
        WriteRuns(out, "worst", c.runs, &RunFigures::worst);
        std::fprintf(out, ", ");
        WriteRuns(out, "wakeups", c.runs, &RunFigures::wakeups);
        std::fprintf(out, ", ");
        WriteRuns(out, "cpu_us", c.runs, &RunFigures::cpuUs);
        std::fprintf(out, ", ");
        WriteRuns(out, "system_us", c.runs, &RunFigures::systemUs);
        // JSON allows no comma after the last element, so the final case goes without one.
        std::fprintf(out, "}%s\n", i + 1 < cases.size() ? "," : "");
    }
    std::fprintf(out, "]}\n");
    std::fclose(out);
}

// True when a process other than this one has `device` open. On a shared
// machine a program left pointing at a stale link opens whatever
// pseudo-terminal now has that number, and takes replies from it.
bool OpenElsewhere(const std::string& device) {
    namespace fs = std::filesystem;
    // This process has the terminals open itself, so it is left out of the search.
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        // Only the entries of /proc with purely numeric names are processes.
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // With an error code, a directory that cannot be opened gives an empty range instead of an
        // exception. A process that has ended or denies access is therefore passed over as if it
        // did not hold the device.
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", error)) {
            // Each entry links to the path that was opened. If the link cannot be read the result
            // is an empty path, which does not match.
            if (fs::read_symlink(fd.path(), error) == device) {
                return true;
            }
        }
    }
    return false;
}

std::vector<int> ParseList(std::string_view text) {
    std::vector<int> values;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        values.push_back(bench::WholeNumber(text.substr(start, comma - start), "--latencies"));
        start = comma + 1;
    }
    return values;
}

bool ParseArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--out" && hasValue) {
            settings.out = argv[++i];
        } else if (arg == "--latencies" && hasValue) {
            settings.latencies = ParseList(argv[++i]);
        } else if (arg == "--channels" && hasValue) {
            settings.channels = bench::WholeNumber(argv[++i], arg);
        } else if (arg == "--repetitions" && hasValue) {
            settings.repetitions = bench::WholeNumber(argv[++i], arg);
        } else if (arg == "--exchanges" && hasValue) {
            settings.exchanges = bench::WholeNumber(argv[++i], arg);
        } else if (arg == "--label" && hasValue) {
            settings.label = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--out FILE.json] [--latencies 0,1,16] [--channels 2..20] "
                         "[--repetitions N] [--exchanges N] [--label TEXT]\n",
                         argv[0]);
            return false;
        }
    }
    const bool latenciesOk = std::all_of(settings.latencies.begin(), settings.latencies.end(),
                                         [](int ms) { return ms >= 0 && ms <= 255; });
    if (!latenciesOk || settings.channels < 2 || settings.channels > kChannelCount ||
        settings.repetitions < 1 || settings.exchanges < 1) {
        std::fprintf(stderr,
                     "latency bench: --latencies 0..255 each, --channels 2..20, "
                     "--repetitions >= 1, --exchanges >= 1\n");
        return false;
    }
    return true;
}

// Sorts a copy, so the caller's order stays. An even count takes the mean of the middle two: 0.90,
// 0.92, 0.94 and 0.96 give 0.93. The list must not be empty, which holds because there is at least
// one repetition.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The minimum printed is the lowest of the runs' mean ratios, not that of the slowest channel,
// which goes only into the JSON. Failures are summed over the runs.
void PrintCase(const Case& c) {
    std::vector<double> ratio;
    std::vector<double> wakeups;
    std::vector<double> cpu;
    std::vector<double> system;
    std::vector<double> rate;
    std::uint64_t failures = 0;
    for (const RunFigures& r : c.runs) {
        ratio.push_back(r.ratio);
        wakeups.push_back(r.wakeups);
        cpu.push_back(r.cpuUs);
        system.push_back(r.systemUs);
        rate.push_back(r.rate);
        failures += r.failures;
    }
    std::printf(
        "latency %2d ms, %2d channel(s): ratio median %.4f min %.4f; rate median %.2f/s; "
        "wake-ups %.2f; CPU %.1f us per exchange (kernel %.1f us); failures %llu\n",
        c.latency, c.channels, Median(ratio), *std::min_element(ratio.begin(), ratio.end()),
        Median(rate), Median(wakeups), Median(cpu), Median(system),
        static_cast<unsigned long long>(failures));
    // Shows each case as soon as it is done, even when the output goes to a pipe or a file.
    std::fflush(stdout);
}

}  // namespace

}  // namespace vm30::bench

int main(int argc, char** argv) {
    using namespace vm30::bench;
    Settings settings;
    if (!ParseArguments(argc, argv, settings)) {
        return 2;
    }
    try {
        // Declared first so that it is unloaded last: the driver's code lives in the module and is
        // still needed when the driver is destroyed.
        const vm30::test::LoadedModule module;
        // Must outlive the servers, which are built on these lines. Holding them by pointer keeps
        // each line at its address while the vector grows.
        std::vector<std::unique_ptr<vm30::sim::DispenserLine>> lines;
        std::vector<std::unique_ptr<vm30::sim::PtyServer>> servers;
        std::vector<std::unique_ptr<vm30::sim::PtyServer>> shunned;
        vm30::station::SerialDispatcher dispatcher;
        for (int ch = 1; ch <= settings.channels; ++ch) {
            lines.push_back(std::make_unique<vm30::sim::DispenserLine>(
                vm30::sim::LineConfig::FromDriverConfig(kConfig)));
            vm30::sim::PtyOptions options;
            options.pace = true;
            options.bitsPerSecond = kBitRate;
            options.bitsPerByte = kBitsPerByte;
            auto server = std::make_unique<vm30::sim::PtyServer>(*lines.back(), options);
            // Kept open, unused, so that the next one gets another number.
            while (OpenElsewhere(server->SlavePath()) && shunned.size() < 16) {
                std::printf("latency bench: %s is open in another program; not using it\n",
                            server->SlavePath().c_str());
                // The limit of 16 counts for all channels together; once it is reached, the next
                // terminal is used as it comes.
                shunned.push_back(std::move(server));
                server = std::make_unique<vm30::sim::PtyServer>(*lines.back(), options);
            }
            servers.push_back(std::move(server));
            dispatcher.AssignLine(static_cast<std::uint8_t>(ch), servers.back()->DevicePath());
        }
        WireMeter meter(dispatcher);
        // The calls run from the driver through this meter and the wire meter to the dispatcher.
        // Each layer refers to the one below, so they are built from the bottom up and destroyed
        // in the opposite order, the driver first.
        CpuMeter cpu(meter);
        const std::unique_ptr<vm30::TVM30> driver(module.GetVM30()(kConfig, 0, &cpu));
        for (int ch = 1; ch <= settings.channels; ++ch) {
            // All channels are opened before the first run, so opening them is not part of a
            // measured time.
            if (driver->OpenChannel(ch) != 0) {
                std::fprintf(stderr, "latency bench: channel %d does not open\n", ch);
                return 1;
            }
        }
        const Rig rig{&meter, &cpu, &dispatcher, driver.get()};
        std::vector<Case> cases;
        std::printf("[%s] %d runs of >= %d exchanges per channel\n", settings.label.c_str(),
                    settings.repetitions, settings.exchanges);
        for (const int latency : settings.latencies) {
            for (const auto& server : servers) {
                // The same servers and open channels serve every latency; only the adapter's
                // setting changes, and only while no polling thread is running.
                server->SetAdapter({false, std::chrono::milliseconds(latency)});
            }
            // One channel comes first as the baseline for the run on all channels at the same
            // latency.
            for (const int channels : {1, settings.channels}) {
                Case c{latency, channels, {}};
                for (int rep = 0; rep < settings.repetitions; ++rep) {
                    c.runs.push_back(Figures(RunOnce(rig, channels, settings.exchanges)));
                }
                PrintCase(c);
                cases.push_back(std::move(c));
            }
        }
        // Written only after the last case, so a run broken off by an exception leaves no partial
        // file.
        if (!settings.out.empty()) {
            WriteJson(settings, cases);
        }
    } catch (const std::exception& e) {
        // Exit code 2 stands for an exception as well as for bad arguments; 1 is returned when a
        // channel does not open.
        std::fprintf(stderr, "latency bench: %s\n", e.what());
        return 2;
    }
    return 0;
}
