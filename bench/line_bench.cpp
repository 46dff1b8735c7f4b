// Line efficiency: how close the whole station stack comes to the limit the
// wire sets. The module is loaded by name as a host loads it; it drives the
// station's serial dispatcher (or, for comparison, a dispatcher that ends a
// reply by line silence), over pseudo-terminals whose far side is the
// dispenser simulator pacing every byte at 4800 bit/s, 10 bit times a byte,
// with the request's own time on the wire counted before it answers.
//
// Runs, each of bounded length:
//   - every sending host operation, repeated, on one channel: mean wall time
//     against the time its bytes take on the wire;
//   - polling 32 dispensers round robin (state polls, and a delivery readout
//     for every fourth dispenser, rotating) on one channel, then on N
//     channels at once (N pseudo-terminals, N simulators, N threads, one
//     driver object).
// Writes the figures as JSON (--out) for scripts/bench; prints a summary.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/BenchArguments.h"
#include "bench/SilenceDispatcher.h"
#include "bench/WireMeter.h"
#include "dispatcher/SerialDispatcher.h"
#include "driver/VM30.h"
#include "simulator/Line.h"
#include "simulator/PtyServer.h"
#include "tests/support/LoadedModule.h"

namespace vm30::bench {

namespace {

using Steady = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// RunMode's time bounds and the simulators' pacing both take their bit rate and byte length from
// these two constants, so a change here moves the limit and the line together.
constexpr int kBitRate = 4800;
constexpr int kBitsPerByte = 10;
// Price scale 10 and amount scale 10; the high bit adds the price-mode
// command in front of every price.
constexpr std::uint8_t kConfig = 0x01;
constexpr std::uint8_t kConfigWithPriceMode = 0x81;

// The wire time is bytes times 10 bits over 4800 bit/s, so 12 bytes take 120 / 4800 = 0.025 s and
// 480 bytes fill one second.
double WireSeconds(std::uint64_t bytes) {
    return static_cast<double>(bytes) * kBitsPerByte / kBitRate;
}

// These defaults stand unless ParseArguments overwrites them. Both modes run by default, and an
// empty `out` means that no JSON is written.
struct Settings {
    double pollSeconds = 3.0;
    int repetitions = 8;
    int channels = kChannelCount;
    bool length = true;
    bool silence = true;
    std::string out;
};

// One host operation as the per-operation run calls it. Each uses its own
// dispenser, so that presets meet an idle dispenser and starts and stops
// do not disturb the others.
struct Operation {
    const char* name;
    bool priceMode;
    // The driver comes in as an argument instead of being captured, so one table serves both modes
    // and both driver objects. RunOperations picks the driver by priceMode.
    std::function<void(TVM30&, std::int32_t channel)> call;
};

// The order matters for the start and stop entries: dispensers 5 and 6 are started before the
// entries that stop them. Both modes build this same list in the same order, and WriteJson depends
// on that when it pairs their results by index.
std::vector<Operation> Operations() {
    return {
        {"GetState", false,
         [](TVM30& d, std::int32_t ch) {
             DispenserState state{};
             d.GetState(static_cast<std::uint8_t>(ch), 1, 0, state);
         }},
        {"GetStateCode", false,
         [](TVM30& d, std::int32_t ch) {
             static_cast<void>(d.GetStateCode(static_cast<std::uint8_t>(ch), 2));
         }},
        {"ReadDelivery", false,
         [](TVM30& d, std::int32_t ch) {
             double money = 0;
             static_cast<void>(d.ReadDelivery(ch, 3, money));
         }},
        {"ReadDeliveryPair", false,
         [](TVM30& d, std::int32_t ch) {
             double volume = 0;
             double money = 0;
             d.ReadDeliveryPair(ch, 4, volume, money);
         }},
        {"StartDispenser", false,
         [](TVM30& d, std::int32_t ch) { static_cast<void>(d.StartDispenser(ch, 5, 0)); }},
        {"StartDispenserEx", false,
         [](TVM30& d, std::int32_t ch) { static_cast<void>(d.StartDispenserEx(ch, 6, 0, 0)); }},
        {"StopDispenser", false, [](TVM30& d, std::int32_t ch) { d.StopDispenser(ch, 5, 0); }},
        {"StopDispenserEx", false,
         [](TVM30& d, std::int32_t ch) { d.StopDispenserEx(ch, 6, 0, 0); }},
        {"PresetVolume", false,
         [](TVM30& d, std::int32_t ch) { d.PresetVolume(ch, 7, 0, 0, 25.0); }},
        {"PresetAmount", false,
         [](TVM30& d, std::int32_t ch) { d.PresetAmount(ch, 8, 0, 0, 500.0); }},
        {"SetPrice", false, [](TVM30& d, std::int32_t ch) { d.SetPrice(ch, 9, 3, 0, 0, 45.67); }},
        {"SetPrice+PriceMode", true,
         [](TVM30& d, std::int32_t ch) { d.SetPrice(ch, 10, 3, 1, 0, 45.67); }},
        {"SelectPriceLevel", false,
         [](TVM30& d, std::int32_t ch) { static_cast<void>(d.SelectPriceLevel(ch, 11, 1)); }},
        {"ReadTotals", false,
         [](TVM30& d, std::int32_t ch) {
             double first = 0;
             double second = 0;
             d.ReadTotals(ch, 12, 3, first, second, 0, 0);
         }},
        {"SetTotal", false,
         [](TVM30& d, std::int32_t ch) {
             const double value = 12345.6;
             d.SetTotal(ch, 13, 3, value, 0, 0, 0);
         }},
        {"OpenChannel", false,
         [](TVM30& d, std::int32_t ch) { static_cast<void>(d.OpenChannel(ch)); }},
    };
}

// The exchange, byte and time figures are per call, while `failed` and `raised` are totals over
// the timed calls of the operation.
struct OperationResult {
    std::string name;
    // Kept as a fraction because the calls need not all use the same number of exchanges: 17
    // exchanges over 8 calls give 2.125.
    double exchangesPerCall = 0;
    std::uint64_t bytesPerCall = 0;
    double wireMs = 0;
    double meanMs = 0;
    double minMs = 0;
    double maxMs = 0;
    WireCount failed;          // failed exchanges of the timed calls, by kind
    std::uint64_t raised = 0;  // timed calls that raised
};

// Both snapshots must come from the same channel, with `after` taken later, or the subtraction has
// no meaning. The braces fill the fields by position, so this list must follow the field order of
// WireCount.
WireCount Difference(const WireCount& after, const WireCount& before) {
    return {after.exchanges - before.exchanges,       after.bytes - before.bytes,
            after.failures - before.failures,         after.noReplies - before.noReplies,
            after.shortReplies - before.shortReplies, after.rejected - before.rejected};
}

// A new counter in WireCount needs a line here as well as in Difference, or the totals over the
// channels will leave it out.
void Add(WireCount& total, const WireCount& more) {
    total.exchanges += more.exchanges;
    total.bytes += more.bytes;
    total.failures += more.failures;
    total.noReplies += more.noReplies;
    total.shortReplies += more.shortReplies;
    total.rejected += more.rejected;
}

// One channel's polling, or the sum over the channels when RunParallel fills it. In the sum,
// `elapsed` is the wall time of the whole run and not the sum of the polling times.
struct PollResult {
    std::uint64_t exchanges = 0;
    std::uint64_t bytes = 0;
    WireCount failed;
    std::uint64_t raised = 0;
    double elapsed = 0;  // seconds

    // Exchanges per second as measured, with zero for a result that was never filled, so the
    // division has a nonzero divisor.
    [[nodiscard]] double Rate() const {
        return elapsed > 0 ? static_cast<double>(exchanges) / elapsed : 0;
    }
    // The rate the same exchanges would reach if the line never paused: 10 exchanges of 240 bytes
    // in total need 0.5 s on the wire, which bounds them at 20 per second. Rate over Bound is
    // therefore the share of the elapsed time in which bytes were moving.
    [[nodiscard]] double Bound() const {
        return bytes > 0 ? static_cast<double>(exchanges) / WireSeconds(bytes) : 0;
    }
};

// The driver objects of one run, on one dispatcher behind the wire meter.
struct Station {
    // The pointers do not own anything. RunMode holds the meter and both drivers and keeps them
    // alive for as long as the Station is in use, including by the polling threads.
    WireMeter* meter;
    TVM30* driver;
    TVM30* priceModeDriver;
};

// Polls the 32 dispensers of a channel round robin until `deadline`.
PollResult Poll(const Station& station, std::uint8_t channel, Steady::time_point deadline) {
    // The meter's counts run on from earlier work on the channel, so the figures of this poll are
    // the difference from this snapshot.
    const WireCount before = station.meter->Count(channel);
    std::uint64_t raised = 0;
    const Steady::time_point start = Steady::now();
    // The sweep number does more than count: it shifts which dispensers get a delivery readout.
    // Both loops look at the clock, so the poll stops within a sweep and not only at its end.
    for (int sweep = 0; Steady::now() < deadline; ++sweep) {
        // The deadline is tested before a dispenser is visited, so a visit already begun runs to
        // its end, a little past the deadline. The elapsed time below includes that overrun.
        for (int dispenser = 1; dispenser <= kDispenserCount && Steady::now() < deadline;
             ++dispenser) {
            try {
                DispenserState state{};
                station.driver->GetState(channel, static_cast<std::uint8_t>(dispenser), 0, state);
                // Sweep 0 reads the delivery of dispensers 4, 8, 12 and so on, sweep 1 of 3, 7,
                // 11, and after four sweeps each dispenser has had one readout. A full sweep of 32
                // thus makes 32 state calls and 8 readouts.
                if ((dispenser + sweep) % 4 == 0) {
                    double money = 0;
                    static_cast<void>(station.driver->ReadDelivery(channel, dispenser, money));
                }
            } catch (const Exception&) {
                // An error ends the visit to this dispenser but not the poll. If GetState raised,
                // the readout of the same visit is skipped, so a visit adds at most one to this
                // count.
                ++raised;
            }
        }
    }
    // The real end is taken here and not the deadline, so the time of the last visit is counted
    // along with its bytes.
    const Steady::time_point end = Steady::now();
    const WireCount done = Difference(station.meter->Count(channel), before);
    PollResult result;
    result.exchanges = done.exchanges;
    result.bytes = done.bytes;
    // The whole difference is stored, exchanges and bytes included, but the reports read just the
    // failure counters from it.
    result.failed = done;
    result.raised = raised;
    result.elapsed = Seconds(end - start).count();
    return result;
}

// Runs each operation in turn on channel 1, with one untimed call and then `repetitions` timed
// ones. The count must be at least 1, since it divides the totals; ParseArguments enforces that.
std::vector<OperationResult> RunOperations(const Station& station, int repetitions) {
    std::vector<OperationResult> results;
    constexpr std::uint8_t kChannel = 1;
    for (const Operation& op : Operations()) {
        // Both drivers send through the same meter, so the counts below are right whichever one is
        // chosen.
        TVM30& driver = op.priceMode ? *station.priceModeDriver : *station.driver;
        OperationResult r;
        r.name = op.name;
        // Starts above any real duration so that the first timed call replaces it; maxMs starts at
        // 0 for the same reason.
        r.minMs = 1e9;
        // One call first: it takes the line from whatever state the previous
        // operation left it in.
        try {
            op.call(driver, kChannel);
        } catch (const Exception&) {  // NOLINT(bugprone-empty-catch): only the timed calls count
        }
        // Taken after the untimed call, so that its bytes stay out of the figures just as its time
        // does.
        const WireCount before = station.meter->Count(kChannel);
        double total = 0;
        for (int i = 0; i < repetitions; ++i) {
            const Steady::time_point start = Steady::now();
            // A call that raises is still timed and its bytes are still counted. Timeouts
            // therefore show up in the mean and the maximum instead of vanishing from them.
            try {
                op.call(driver, kChannel);
            } catch (const Exception&) {
                ++r.raised;
            }
            const double ms =
                std::chrono::duration<double, std::milli>(Steady::now() - start).count();
            total += ms;
            r.minMs = std::min(r.minMs, ms);
            r.maxMs = std::max(r.maxMs, ms);
        }
        const WireCount done = Difference(station.meter->Count(kChannel), before);
        const auto reps = static_cast<double>(repetitions);
        r.exchangesPerCall = static_cast<double>(done.exchanges) / reps;
        // This is a whole-number division, so 100 bytes over 8 calls are shown as 12. The wire
        // time below is worked out from the undivided byte count and does not carry that rounding.
        r.bytesPerCall = done.bytes / static_cast<std::uint64_t>(repetitions);
        r.wireMs = WireSeconds(done.bytes) * 1000.0 / reps;
        r.meanMs = total / reps;
        r.failed = done;
        results.push_back(r);
    }
    return results;
}

// Polls channels 1 to `channels` at once, one thread for each, with all of them using the same
// driver object. The results of the single channels go to perChannel and their sum is returned.
PollResult RunParallel(const Station& station, int channels, double seconds,
                       std::vector<PollResult>& perChannel) {
    // The vector gets its full size before any thread starts. Each thread then writes its own
    // element, and nothing moves while they run, so no lock is needed.
    perChannel.assign(static_cast<std::size_t>(channels), PollResult{});
    // One place for each thread and one for this function: with 20 channels the latch waits for 21
    // arrivals. The slow work of creating threads is thus over before the polling time begins.
    std::latch ready(channels + 1);
    // The deadline is not known when the threads are created, so it is handed over as a tick
    // count, which an atomic can hold.
    std::atomic<std::int64_t> deadlineTicks{0};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(channels));
    for (int i = 0; i < channels; ++i) {
        // The index is captured by value because the loop goes on changing `i` while the thread
        // starts; the rest is captured by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            // Read after the latch opens, by which time the deadline has been stored. Reading it
            // earlier could yield the initial 0, a moment in the past, and the poll would end at
            // once.
            const Steady::time_point deadline(Steady::duration(deadlineTicks.load()));
            perChannel[static_cast<std::size_t>(i)] =
                Poll(station, static_cast<std::uint8_t>(i + 1), deadline);
        });
    }
    const Steady::time_point start = Steady::now();
    // The store must come before this function arrives at the latch, because that arrival is what
    // lets the threads go on to read the deadline.
    deadlineTicks.store((start + std::chrono::duration_cast<Steady::duration>(Seconds(seconds)))
                            .time_since_epoch()
                            .count());
    ready.arrive_and_wait();
    // The results may be read only after the joins, when each thread has finished writing its
    // element.
    for (auto& thread : threads) {
        thread.join();
    }
    const Steady::time_point end = Steady::now();
    PollResult total;
    for (const PollResult& r : perChannel) {
        total.exchanges += r.exchanges;
        total.bytes += r.bytes;
        Add(total.failed, r.failed);
        total.raised += r.raised;
    }
    // Wall time from just before the release until the last thread is joined, so the slowest
    // channel sets it. Rate() on this total is what the reports call the wall clock rate.
    total.elapsed = Seconds(end - start).count();
    return total;
}

// The figures of one mode, held as plain values so that they can still be reported after the
// dispatcher and drivers of the mode are gone.
struct ModeResult {
    std::string mode;
    std::vector<OperationResult> operations;
    PollResult single;
    PollResult parallel;
    // Each channel's rate is its exchanges over its own polling time; the
    // aggregate is their sum, so that the last exchange of a channel running
    // past the common deadline does not count against the others.
    double parallelRate = 0;
    double parallelBound = 0;  // sum of the channels' wire bounds
    // The lowest share of its own wire bound that a channel reached, which shows a single slow
    // channel that the sum would hide.
    double worstChannelRatio = 0;
    // The bytes the driver's exchanges asked for, against the bytes the
    // simulators saw cross their pseudo-terminals: equal when every wire
    // time above was counted from what really crossed the line.
    std::uint64_t meterBytes = 0;
    std::uint64_t simulatorBytes = 0;
    // Silence-ended only: bytes of replies that arrived after the reply had
    // been taken as ended.
    std::int64_t lateBytes = -1;
};

using Servers = std::vector<std::unique_ptr<vm30::sim::PtyServer>>;

// Adds both directions, requests in and replies out, to match the meter, whose byte count covers
// the whole exchange.
std::uint64_t SimulatorBytes(const Servers& servers) {
    std::uint64_t bytes = 0;
    for (const auto& server : servers) {
        const auto stats = server->Stats();
        bytes += stats.bytesIn + stats.bytesOut;
    }
    return bytes;
}

// Channels are numbered from 1 here, while the vectors of servers and results start at index 0.
std::uint64_t MeterBytes(const WireMeter& meter, int channels) {
    std::uint64_t bytes = 0;
    for (int ch = 1; ch <= channels; ++ch) {
        bytes += meter.Count(static_cast<std::uint8_t>(ch)).bytes;
    }
    return bytes;
}

using Factory = test::LoadedModule::Factory;

// Measures one mode from start to end: it opens the channels, times the operations, polls one
// channel, then polls them all. The phases run one after the other because they share channel 1
// and its counters.
ModeResult RunMode(const char* mode, Factory factory, PortDispatcher& line, const Servers& servers,
                   const Settings& settings) {
    // The servers serve both modes and their counts are not reset in between, so the second mode
    // must subtract what the first one moved. It is read before the drivers exist, so that nothing
    // they send is missed.
    const std::uint64_t simulatorBefore = SimulatorBytes(servers);
    // Declared before the drivers, which are given its address, so that it is destroyed after
    // them.
    WireMeter meter(line);
    std::unique_ptr<TVM30> driver(factory(kConfig, 0, &meter));
    std::unique_ptr<TVM30> priceModeDriver(factory(kConfigWithPriceMode, 0, &meter));
    const Station station{&meter, driver.get(), priceModeDriver.get()};
    for (int ch = 1; ch <= settings.channels; ++ch) {
        // A channel that does not open is reported but does not stop the run; its trouble then
        // shows in the failure counts.
        if (const std::int32_t code = driver->OpenChannel(ch); code != 0) {
            std::fprintf(stderr, "line bench: %s: channel %d does not open (code %d)\n", mode, ch,
                         code);
        }
    }
    ModeResult result;
    result.mode = mode;
    std::printf("[%s] per operation, %d calls each ...\n", mode, settings.repetitions);
    // Flushed because the next step can take many seconds and the progress line should be seen
    // before it, even when the output goes to a pipe.
    std::fflush(stdout);
    result.operations = RunOperations(station, settings.repetitions);

    const auto length = std::chrono::duration_cast<Steady::duration>(Seconds(settings.pollSeconds));
    std::printf("[%s] polling one channel for %.1f s ...\n", mode, settings.pollSeconds);
    std::fflush(stdout);
    result.single = Poll(station, 1, Steady::now() + length);

    std::printf("[%s] polling %d channels at once for %.1f s ...\n", mode, settings.channels,
                settings.pollSeconds);
    std::fflush(stdout);
    std::vector<PollResult> perChannel;
    result.parallel = RunParallel(station, settings.channels, settings.pollSeconds, perChannel);
    // Starts above any possible ratio, so the first channel's value replaces it.
    result.worstChannelRatio = 1e9;
    for (const PollResult& r : perChannel) {
        result.parallelRate += r.Rate();
        result.parallelBound += r.Bound();
        result.worstChannelRatio = std::min(result.worstChannelRatio, r.Rate() / r.Bound());
    }
    result.meterBytes = MeterBytes(meter, settings.channels);
    // Taken after the polling threads have been joined, so both byte totals cover the same
    // finished exchanges and can be compared.
    result.simulatorBytes = SimulatorBytes(servers) - simulatorBefore;
    return result;
}

// {"failed": n, "no_reply": a, "short": b, "rejected": c, "raised": r}
std::string FailureJson(const WireCount& failed, std::uint64_t raised) {
    return "{\"failed\": " + std::to_string(failed.failures) +
           ", \"no_reply\": " + std::to_string(failed.noReplies) +
           ", \"short\": " + std::to_string(failed.shortReplies) +
           ", \"rejected\": " + std::to_string(failed.rejected) +
           ", \"raised\": " + std::to_string(raised) + "}";
}

// Writes the figures by hand as JSON. Failing to open the file is reported on stderr and leaves
// the exit code alone, since the summary has been printed by then.
void WriteJson(const Settings& settings, const std::vector<ModeResult>& modes) {
    std::FILE* f = std::fopen(settings.out.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(stderr, "line bench: cannot write %s\n", settings.out.c_str());
        return;
    }
    const ModeResult* length = nullptr;
    const ModeResult* silence = nullptr;
    for (const ModeResult& m : modes) {
        (m.mode == "length" ? length : silence) = &m;
    }
    // Names, exchange counts and wire times are taken from one mode, by preference the length
    // mode. With no mode at all the pointer stays null and the command list below comes out empty.
    const ModeResult* first = length != nullptr ? length : silence;
    std::fprintf(f, "{\n  \"bit_rate\": %d,\n  \"bits_per_byte\": %d,\n", kBitRate, kBitsPerByte);
    std::fprintf(f, "  \"poll_seconds\": %.3f,\n  \"repetitions\": %d,\n", settings.pollSeconds,
                 settings.repetitions);
    std::fprintf(f, "  \"commands\": [\n");
    for (std::size_t i = 0; first != nullptr && i < first->operations.size(); ++i) {
        const OperationResult& op = first->operations[i];
        std::fprintf(f,
                     "    {\"name\": \"%s\", \"exchanges\": %g, \"bytes\": %llu, \"wire_ms\": %.4f",
                     op.name.c_str(), op.exchangesPerCall,
                     static_cast<unsigned long long>(op.bytesPerCall), op.wireMs);
        // The same index is used for both modes, which holds because each ran the full list from
        // Operations() in order. Fields of a mode that did not run are left out, not written as
        // null.
        if (length != nullptr) {
            const OperationResult& l = length->operations[i];
            std::fprintf(f,
                         ", \"measured_ms\": %.4f, \"measured_min_ms\": %.4f, "
                         "\"measured_max_ms\": %.4f, \"failures\": %s",
                         l.meanMs, l.minMs, l.maxMs, FailureJson(l.failed, l.raised).c_str());
        }
        if (silence != nullptr) {
            const OperationResult& s = silence->operations[i];
            std::fprintf(f, ", \"silence_ms\": %.4f, \"silence_failures\": %s", s.meanMs,
                         FailureJson(s.failed, s.raised).c_str());
        }
        // JSON allows no comma after the last element, so it is written only while another
        // operation follows.
        std::fprintf(f, "}%s\n", i + 1 < first->operations.size() ? "," : "");
    }
    std::fprintf(f, "  ],\n  \"polling\": [\n");
    bool comma = false;
    // Writes one polling entry. `met` has three values: negative writes null for a run without a
    // target, 0 writes false and anything else true. For the parallel run wire_s is summed over
    // the channels, so it can be far greater than elapsed_s.
    auto poll = [&](const char* name, int channels, const PollResult& r, double rate, double bound,
                    const char* target, int met) {
        std::fprintf(f,
                     "%s    {\"name\": \"%s\", \"channels\": %d, \"exchanges\": %llu, "
                     "\"failures\": %s, \"elapsed_s\": %.4f, \"wire_s\": %.4f, \"rate\": %.3f, "
                     "\"wall_rate\": %.3f, \"bound\": %.3f, \"ratio\": %.5f, \"target\": \"%s\", "
                     "\"met\": %s}",
                     comma ? ",\n" : "", name, channels,
                     static_cast<unsigned long long>(r.exchanges),
                     FailureJson(r.failed, r.raised).c_str(), r.elapsed, WireSeconds(r.bytes), rate,
                     r.Rate(), bound, bound > 0 ? rate / bound : 0.0, target,
                     met < 0 ? "null" : (met != 0 ? "true" : "false"));
        // From the second entry on, each one begins with a comma and a line break, so no entry has
        // to know whether it is the last.
        comma = true;
    };
    for (const ModeResult& m : modes) {
        const bool isLength = m.mode == "length";
        // Only the length mode is held to the 0.97 target. The silence mode is there for
        // comparison and gets no target and a null result.
        const double singleRatio = m.single.Rate() / m.single.Bound();
        const std::string singleName =
            std::string("1 channel, ") + (isLength ? "stop at expected length" : "end at silence");
        poll(singleName.c_str(), 1, m.single, m.single.Rate(), m.single.Bound(),
             isLength ? ">= 0.97 of the wire bound" : "", isLength ? (singleRatio >= 0.97) : -1);
        // What the channels would reach together if running side by side cost nothing: 20 channels
        // at 15 exchanges per second each give 300, and the target is then 0.95 of that, 285.
        const double reference = m.single.Rate() * settings.channels;
        const bool parallelMet = m.parallelRate >= 0.95 * reference;
        const std::string parallelName = std::to_string(settings.channels) + " channels, " +
                                         (isLength ? "stop at expected length" : "end at silence");
        // The figure in the text is cut to a whole number for reading; the test above compares the
        // exact values.
        const std::string target = ">= 0.95 x " + std::to_string(settings.channels) +
                                   " x 1-channel rate (" +
                                   std::to_string(static_cast<int>(reference * 0.95)) + "/s)";
        poll(parallelName.c_str(), settings.channels, m.parallel, m.parallelRate, m.parallelBound,
             isLength ? target.c_str() : "", isLength ? (parallelMet ? 1 : 0) : -1);
    }
    std::fprintf(f, "\n  ],\n  \"byte_check\": [\n");
    for (std::size_t i = 0; i < modes.size(); ++i) {
        std::fprintf(f,
                     "    {\"mode\": \"%s\", \"meter_bytes\": %llu, \"simulator_bytes\": %llu, "
                     "\"late_bytes\": %lld}%s\n",
                     modes[i].mode.c_str(), static_cast<unsigned long long>(modes[i].meterBytes),
                     static_cast<unsigned long long>(modes[i].simulatorBytes),
                     static_cast<long long>(modes[i].lateBytes), i + 1 < modes.size() ? "," : "");
    }
    std::fprintf(f, "  ]\n}\n");
    std::fclose(f);
}

// The ratio column is wire time over mean time, so 1 would mean that the line was never idle
// during a call.
void PrintSummary(const Settings& settings, const std::vector<ModeResult>& modes) {
    for (const ModeResult& m : modes) {
        std::printf("\n== %s ==\n%-20s %5s %6s %9s %9s %7s %5s\n", m.mode.c_str(), "operation",
                    "exch", "bytes", "wire ms", "mean ms", "ratio", "fail");
        for (const OperationResult& op : m.operations) {
            std::printf("%-20s %5g %6llu %9.2f %9.2f %7.3f %5llu\n", op.name.c_str(),
                        op.exchangesPerCall, static_cast<unsigned long long>(op.bytesPerCall),
                        op.wireMs, op.meanMs, op.meanMs > 0 ? op.wireMs / op.meanMs : 0.0,
                        static_cast<unsigned long long>(op.failed.failures));
        }
        std::printf(
            "1 channel:   %llu exchanges in %.3f s: %.2f/s, wire bound %.2f/s, ratio %.4f, "
            "failures %llu\n",
            static_cast<unsigned long long>(m.single.exchanges), m.single.elapsed, m.single.Rate(),
            m.single.Bound(), m.single.Rate() / m.single.Bound(),
            static_cast<unsigned long long>(m.single.failed.failures));
        // The first rate is the sum of the channels' own rates and the one in brackets divides by
        // the wall time. The two differ when a channel finishes its last visit later than the
        // others.
        std::printf(
            "%d channels: %llu exchanges in %.3f s: %.2f/s (wall clock %.2f/s), wire bound "
            "%.2f/s, ratio %.4f, vs %d x 1-channel %.4f, worst channel %.4f, failures %llu\n",
            settings.channels, static_cast<unsigned long long>(m.parallel.exchanges),
            m.parallel.elapsed, m.parallelRate, m.parallel.Rate(), m.parallelBound,
            m.parallelRate / m.parallelBound, settings.channels,
            m.parallelRate / (settings.channels * m.single.Rate()), m.worstChannelRatio,
            static_cast<unsigned long long>(m.parallel.failed.failures));
        std::printf(
            "bytes the exchanges asked for %llu, bytes across the pseudo-terminals %llu%s\n",
            static_cast<unsigned long long>(m.meterBytes),
            static_cast<unsigned long long>(m.simulatorBytes),
            m.meterBytes == m.simulatorBytes ? "" : "  ** MISMATCH **");
        // Stays at -1 for the length mode, which does not measure it, so a count of 0 from the
        // silence mode is still printed.
        if (m.lateBytes >= 0) {
            std::printf("reply bytes that came after their reply had been taken as ended: %lld\n",
                        static_cast<long long>(m.lateBytes));
        }
    }
}

bool ParseArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--out" && hasValue) {
            settings.out = argv[++i];
        } else if (arg == "--seconds" && hasValue) {
            settings.pollSeconds = std::strtod(argv[++i], nullptr);
        } else if (arg == "--repetitions" && hasValue) {
            settings.repetitions = bench::WholeNumber(argv[++i], arg);
        } else if (arg == "--channels" && hasValue) {
            settings.channels = bench::WholeNumber(argv[++i], arg);
        } else if (arg == "--only-length") {
            settings.silence = false;
        } else if (arg == "--only-silence") {
            settings.length = false;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--out FILE.json] [--seconds S] [--repetitions N] "
                         "[--channels 1..20] [--only-length | --only-silence]\n",
                         argv[0]);
            return false;
        }
    }
    if (!(settings.pollSeconds > 0 && settings.pollSeconds <= 60) || settings.repetitions < 1 ||
        settings.channels < 1 || settings.channels > kChannelCount) {
        std::fprintf(stderr, "line bench: --seconds 0..60, --repetitions >= 1, --channels 1..20\n");
        return false;
    }
    return true;
}

}  // namespace

}  // namespace vm30::bench

// Exits with 0 once the runs are done, whether or not the targets were met; those results are in
// the JSON. Code 2 stands for bad arguments or an exception.
int main(int argc, char** argv) {
    using namespace vm30::bench;
    Settings settings;
    if (!ParseArguments(argc, argv, settings)) {
        return 2;
    }
    try {
        // Unloaded last, after every driver, line and server below is gone.
        const vm30::test::LoadedModule module;
        const Factory factory = module.GetVM30();
        // One simulated line of 32 dispensers per channel, paced at 4800 bit/s.
        std::vector<std::unique_ptr<vm30::sim::DispenserLine>> lines;
        // Declared after `lines` because each server is built on a reference to its line, so the
        // servers are destroyed first. The lines sit behind unique_ptr, so their addresses hold
        // when the vector grows.
        std::vector<std::unique_ptr<vm30::sim::PtyServer>> servers;
        for (int ch = 1; ch <= settings.channels; ++ch) {
            lines.push_back(std::make_unique<vm30::sim::DispenserLine>(
                vm30::sim::LineConfig::FromDriverConfig(kConfig)));
            vm30::sim::PtyOptions options;
            options.pace = true;
            options.bitsPerSecond = kBitRate;
            options.bitsPerByte = kBitsPerByte;
            servers.push_back(std::make_unique<vm30::sim::PtyServer>(*lines.back(), options));
        }

        std::vector<ModeResult> modes;
        if (settings.length) {
            // The dispatcher lives only in this block, so it is gone before the silence mode puts
            // its own dispatcher on the same devices.
            vm30::station::SerialDispatcher dispatcher;
            for (int ch = 1; ch <= settings.channels; ++ch) {
                dispatcher.AssignLine(static_cast<std::uint8_t>(ch),
                                      servers[static_cast<std::size_t>(ch - 1)]->DevicePath());
            }
            modes.push_back(RunMode("length", factory, dispatcher, servers, settings));
        }
        if (settings.silence) {
            SilenceDispatcher dispatcher;
            for (int ch = 1; ch <= settings.channels; ++ch) {
                dispatcher.SetDevice(static_cast<std::uint8_t>(ch),
                                     servers[static_cast<std::size_t>(ch - 1)]->DevicePath());
            }
            modes.push_back(RunMode("silence", factory, dispatcher, servers, settings));
            // Read after RunMode has returned, when the polling threads have ended, and before the
            // dispatcher goes out of scope.
            modes.back().lateBytes = static_cast<std::int64_t>(dispatcher.LateBytes());
        }
        PrintSummary(settings, modes);
        if (!settings.out.empty()) {
            WriteJson(settings, modes);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "line bench: %s\n", e.what());
        return 2;
    }
    return 0;
}
