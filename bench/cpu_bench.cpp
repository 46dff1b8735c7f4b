// CPU cost of the driver per host operation, with a dispatcher that answers
// at once in memory, and of its building blocks alone: the frame exchange,
// the reply validator and the field encodings. Every benchmark reports heap
// allocations per operation, which must be 0; any other figure marks the
// row and makes the program exit non-zero.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <utility>

#include "bench/InstantDispatcher.h"
#include "commands/FieldEncoding.h"
#include "driver/LocalDriver.h"
#include "driver/VM30.h"
#include "link/FrameLayout.h"
#include "support/AllocationCounter.h"

namespace vm30::bench {

namespace {

// Price scale 10 and amount scale 10; the high bit adds the price-mode
// command in front of every price.
constexpr std::uint8_t kConfig = 0x01;
constexpr std::uint8_t kConfigWithPriceMode = 0x81;
constexpr std::int32_t kChannel = 1;
constexpr std::int32_t kDispenser = 7;
constexpr std::int32_t kNozzle = 3;

// Set by Finish and never cleared, so one bad row decides the exit code that main returns after
// all rows have run.
bool anyFailure = false;

// Reports allocations and exchanges per operation, and flags a row whose
// operation allocated or whose replies were not all accepted.
void Finish(benchmark::State& state, std::uint64_t allocations, std::uint64_t exchanges,
            std::uint64_t rejected) {
    // The rates are divided out here, once the loop has ended and the iteration count is final.
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["allocs_per_op"] = static_cast<double>(allocations) / iterations;
    state.counters["exchanges_per_op"] = static_cast<double>(exchanges) / iterations;
    // Tests the raw count and not the rate: one allocation in 1000 iterations shows as only 0.001
    // per operation but still fails the row.
    if (allocations != 0) {
        anyFailure = true;
        state.SetLabel("FAIL: heap allocations in the operation");
    }
    // Comes second, so when both checks fail this label replaces the one about allocations;
    // anyFailure is set either way.
    if (rejected != 0) {
        anyFailure = true;
        state.SetLabel("FAIL: replies rejected");
    }
}

// Runs one host operation per iteration on a fresh driver object, called
// through its operation table as a host calls it.
template <typename Operation>
void RunOperation(benchmark::State& state, std::uint8_t config, Operation&& operation) {
    // Declared before the driver, which is given its address, so that it is also destroyed after
    // it.
    InstantDispatcher port;
    internal::LocalDriver object(config, 0, &port);
    TVM30* driver = &object;
    // Hides where the pointer leads, so the compiler cannot resolve the calls in advance and skip
    // the operation table.
    benchmark::DoNotOptimize(driver);
    operation(*driver);  // first call outside the count: nothing lazy is counted
    // Readings taken after the first call, so that the differences below cover the measured loop
    // alone.
    const std::uint64_t transfers = port.transfers;
    const std::uint64_t rejected = port.rejected;
    const std::uint64_t allocations = test::ThreadAllocations();
    for ([[maybe_unused]] auto _ : state) {
        operation(*driver);
    }
    // The differences are formed before Finish runs, because adding entries to the counter map
    // there allocates memory itself.
    Finish(state, test::ThreadAllocations() - allocations, port.transfers - transfers,
           port.rejected - rejected);
    // This counter was not read before the loop, so it includes the first call and is divided by
    // one more: 1000 configurations over 999 iterations give 1 per operation. Rows that never
    // configure get no such column.
    if (port.configures != 0) {
        // The first call counts too.
        state.counters["configures_per_op"] =
            static_cast<double>(port.configures) / static_cast<double>(state.iterations() + 1);
    }
}

// The operation benchmarks share this pattern: a lambda without captures makes one host call with
// fixed arguments, and RunOperation does the measuring.
void BM_StopDispenser(benchmark::State& state) {
    RunOperation(state, kConfig, [](TVM30& d) { d.StopDispenser(kChannel, kDispenser, 0); });
}

void BM_ReadDeliveryPair(benchmark::State& state) {
    // Results go to local variables and then to DoNotOptimize, so the compiler must really produce
    // them. The other reading benchmarks do the same.
    RunOperation(state, kConfig, [](TVM30& d) {
        double volume = 0;
        double money = 0;
        d.ReadDeliveryPair(kChannel, kDispenser, volume, money);
        benchmark::DoNotOptimize(volume);
        benchmark::DoNotOptimize(money);
    });
}

void BM_ReadTotals(benchmark::State& state) {
    RunOperation(state, kConfig, [](TVM30& d) {
        double first = 0;
        double second = 0;
        d.ReadTotals(kChannel, kDispenser, kNozzle, first, second, 0, 0);
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(second);
    });
}

void BM_SetTotal(benchmark::State& state) {
    RunOperation(state, kConfig, [](TVM30& d) {
        const double value = 123456.7;
        d.SetTotal(kChannel, kDispenser, kNozzle, value, 0, 0, 0);
    });
}

void BM_ReadDelivery(benchmark::State& state) {
    RunOperation(state, kConfig, [](TVM30& d) {
        double money = 0;
        // One value comes back as the result and the other through the reference; both are kept
        // alive.
        double volume = d.ReadDelivery(kChannel, kDispenser, money);
        benchmark::DoNotOptimize(volume);
        benchmark::DoNotOptimize(money);
    });
}

void BM_GetStateCode(benchmark::State& state) {
    RunOperation(state, kConfig, [](TVM30& d) {
        std::uint8_t code = d.GetStateCode(kChannel, kDispenser);
        benchmark::DoNotOptimize(code);
    });
}

void BM_SetPrice(benchmark::State& state) {
    RunOperation(state, kConfig,
                 [](TVM30& d) { d.SetPrice(kChannel, kDispenser, kNozzle, 0, 0, 45.67); });
}

// Makes the same call as BM_SetPrice and differs only in the configuration byte, so the gap
// between the two rows is the cost of the added price-mode command.
void BM_SetPriceWithPriceMode(benchmark::State& state) {
    RunOperation(state, kConfigWithPriceMode,
                 [](TVM30& d) { d.SetPrice(kChannel, kDispenser, kNozzle, 0, 0, 45.67); });
}

void BM_SelectPriceLevel(benchmark::State& state) {
    RunOperation(state, kConfig, [](TVM30& d) {
        std::int32_t result = d.SelectPriceLevel(kChannel, kDispenser, 1);
        benchmark::DoNotOptimize(result);
    });
}

void BM_PresetVolume(benchmark::State& state) {
    RunOperation(state, kConfig,
                 [](TVM30& d) { d.PresetVolume(kChannel, kDispenser, 0, 0, 25.5); });
}

void BM_PresetAmount(benchmark::State& state) {
    RunOperation(state, kConfig,
                 [](TVM30& d) { d.PresetAmount(kChannel, kDispenser, 0, 0, 500.0); });
}

void BM_StartDispenser(benchmark::State& state) {
    RunOperation(state, kConfig, [](TVM30& d) {
        std::int32_t result = d.StartDispenser(kChannel, kDispenser, 0);
        benchmark::DoNotOptimize(result);
    });
}

void BM_StartDispenserEx(benchmark::State& state) {
    RunOperation(state, kConfig, [](TVM30& d) {
        std::int32_t result = d.StartDispenserEx(kChannel, kDispenser, 0, 0);
        benchmark::DoNotOptimize(result);
    });
}

void BM_GetState(benchmark::State& state) {
    RunOperation(state, kConfig, [](TVM30& d) {
        // Made anew and zeroed in every iteration, so the row includes clearing the record.
        DispenserState record{};
        d.GetState(kChannel, kDispenser, 0, record);
        benchmark::DoNotOptimize(record);
    });
}

void BM_StopDispenserEx(benchmark::State& state) {
    RunOperation(state, kConfig, [](TVM30& d) { d.StopDispenserEx(kChannel, kDispenser, 0, 0); });
}

// After the first call in RunOperation, the measured calls open a channel that the same driver
// object was already asked to open. The configures_per_op column shows whether the line is
// configured again.
void BM_OpenChannel(benchmark::State& state) {
    RunOperation(state, kConfig, [](TVM30& d) {
        std::int32_t result = d.OpenChannel(kChannel);
        benchmark::DoNotOptimize(result);
    });
}

// The exchange alone: frame building, validator registration, transfer and
// link state, with the instant reply and its validation.
void BM_Exchange(benchmark::State& state) {
    InstantDispatcher port;
    internal::LocalDriver driver(kConfig, 0, &port);
    // Sized for the reply, the longer of the two, because the one buffer carries the request out
    // and the reply back.
    std::uint8_t body[frame::lengths::kTransactionReply] = {};
    // There is no call ahead of the loop here, so whatever the first exchange allocates is
    // counted, and the port's totals are passed on whole.
    const std::uint64_t allocations = test::ThreadAllocations();
    for ([[maybe_unused]] auto _ : state) {
        // The reply of the previous iteration lies in the buffer, so the request bytes must be
        // written again before each exchange.
        body[0] = 0x07;
        body[1] = 0x01;
        body[2] = 0x00;
        std::int32_t result = driver.Exchange(kChannel, body, frame::lengths::kTransactionRequest,
                                              frame::lengths::kTransactionReply);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(body);
    }
    Finish(state, test::ThreadAllocations() - allocations, port.transfers, port.rejected);
}

// A dispatcher that takes the frame and answers nothing: what remains is
// the driver's frame building and its three dispatcher calls.
class SilentDispatcher final : public PortDispatcher {
public:
    // Returns success without touching the reply buffer or running a validator, so neither the
    // reply copy nor the check of InstantDispatcher enters the measurement.
    std::int32_t Transfer(std::uint8_t /*channel*/, const std::uint8_t* frame,
                          std::uint8_t frameLength, std::uint8_t* /*reply*/,
                          std::uint8_t /*replyLength*/) override {
        ++transfers;
        // Reading the last byte of the frame makes the finished checksum a needed result; the
        // benchmark uses the stored value after its loop. The frame must hold at least one byte.
        checksum = frame[frameLength - 1];
        return 0;
    }
    std::int32_t GetLastFailure(std::uint8_t /*channel*/) override { return 1; }
    void SetReplyStatus(std::uint8_t /*channel*/, std::uint8_t /*verdict*/) override {}
    std::uint8_t GetLinkState(std::uint8_t /*channel*/) override { return 1; }
    std::int32_t Configure(std::uint8_t /*channel*/, std::int32_t /*mode*/,
                           std::int32_t /*speed*/) override {
        return 0;
    }
    // The registration is accepted and dropped, so the call itself is still part of the measured
    // cost.
    void SetValidator(std::uint8_t /*channel*/, ReplyValidator /*validator*/) override {}
    void SetSettingsHandler(std::uint8_t /*channel*/, LineSettingsHandler /*handler*/) override {}

    std::uint64_t transfers = 0;
    std::uint8_t checksum = 0;
};

// Frame building for the longest request body in use (10 bytes).
void BM_FrameBuilding(benchmark::State& state) {
    SilentDispatcher port;
    internal::LocalDriver driver(kConfig, 0, &port);
    // Filled once, ahead of the loop, unlike the body in BM_Exchange: this dispatcher writes no
    // reply.
    std::uint8_t body[frame::lengths::kCounterSetRequest] = {0x07, 0x52, 0x07, 0x00, 0x00,
                                                             0x00, 0x70, 0x56, 0x34, 0x12};
    const std::uint64_t allocations = test::ThreadAllocations();
    for ([[maybe_unused]] auto _ : state) {
        std::int32_t result = driver.Exchange(kChannel, body, frame::lengths::kCounterSetRequest,
                                              frame::lengths::kPlainReply);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(body);
    }
    // Uses the value kept by Transfer, so that storing it cannot be optimized away.
    benchmark::DoNotOptimize(port.checksum);
    // The rejected count is a plain 0 because SilentDispatcher judges no replies.
    Finish(state, test::ThreadAllocations() - allocations, port.transfers, 0);
}

// The reply validator alone, on an accepted reply of the given length.
void BM_Validator(benchmark::State& state) {
    InstantDispatcher port;
    internal::LocalDriver driver(kConfig, 0, &port);
    // Comes from the Arg values at the registration, 5, 8 and 20, and must stay within the 32
    // bytes of the reply buffer and below the 32 lengths that InstantDispatcher holds.
    const auto length = static_cast<std::uint8_t>(state.range(0));
    std::uint8_t reply[32] = {};
    // One exchange registers the validator and leaves a valid reply behind.
    static_cast<void>(driver.Exchange(kChannel, reply, frame::RequestLength(0), length));
    // Can be taken only after the exchange above, since InstantDispatcher stores the validator
    // when the driver registers it; before that it would be empty.
    const ReplyValidator validator = port.validator;
    std::uint64_t rejected = 0;
    const std::uint64_t allocations = test::ThreadAllocations();
    for ([[maybe_unused]] auto _ : state) {
        const std::uint8_t count = length;
        // The same arguments as InstantDispatcher passes, so the driver's check runs exactly as in
        // a transfer, but without one.
        const bool accepted = validator(kChannel, reply, 0, count, 0);
        // Adding up the outcome uses the result of the call and lets Finish fail the row if the
        // prepared reply was not a valid one.
        rejected += accepted ? 0U : 1U;
        benchmark::DoNotOptimize(reply);
    }
    // The loop makes no transfer, so the exchanges are given as 0.
    Finish(state, test::ThreadAllocations() - allocations, 0, rejected);
}

void BM_EncodeAddressByte(benchmark::State& state) {
    std::int32_t dispenser = 1;
    const std::uint64_t allocations = test::ThreadAllocations();
    for ([[maybe_unused]] auto _ : state) {
        // Makes the value unknown to the compiler, which could otherwise work out the address in
        // advance.
        benchmark::DoNotOptimize(dispenser);
        std::uint8_t address = EncodeAddressByte(dispenser);
        benchmark::DoNotOptimize(address);
        // Steps through 1 to kDispenserCount and back to 1, so the input varies but stays within
        // the valid dispensers.
        dispenser = dispenser == kDispenserCount ? 1 : dispenser + 1;
    }
    Finish(state, test::ThreadAllocations() - allocations, 0, 0);
}

void BM_RoundHalfEven(benchmark::State& state) {
    // A tie, exact in binary, where rounding half to even has to look at the parity: 4567.5 lies
    // midway between 4567 and 4568, and 4568 is the even one.
    Extended value = 4567.5L;
    const std::uint64_t allocations = test::ThreadAllocations();
    for ([[maybe_unused]] auto _ : state) {
        // Without this the constant input would let the compiler round once, or not at all.
        benchmark::DoNotOptimize(value);
        std::int64_t rounded = RoundHalfEven(value);
        benchmark::DoNotOptimize(rounded);
    }
    Finish(state, test::ThreadAllocations() - allocations, 0, 0);
}

// Encoding with the field layouts in use: (width, digits, trailing zeros).
void BM_EncodePackedDecimal(benchmark::State& state) {
    // The order of the three ranges must match the Args triples at the registration.
    const auto width = static_cast<int>(state.range(0));
    const auto digits = static_cast<int>(state.range(1));
    const auto trailingZeros = static_cast<int>(state.range(2));
    // Picks a value that fits the digits of the layout: 4 digits get 4567, 6 get 50000 and 8 get
    // 1234567.
    Extended value = digits >= 8 ? 1234567.0L : (digits >= 6 ? 50000.0L : 4567.0L);
    // Room for the widest layout registered, which is 7; a wider one would need a larger field.
    std::uint8_t field[8] = {};
    const std::uint64_t allocations = test::ThreadAllocations();
    for ([[maybe_unused]] auto _ : state) {
        benchmark::DoNotOptimize(value);
        EncodePackedDecimal(value, width, digits, trailingZeros, field);
        benchmark::DoNotOptimize(field);
    }
    Finish(state, test::ThreadAllocations() - allocations, 0, 0);
}

void BM_DecodePackedDecimal(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    // A reply of 15 data bytes; the decoder reads from its data on.
    std::uint8_t data[16] = {frame::kStartByte, 0x01, 0x00, 0x0F};
    const std::uint8_t digits[] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12,
                                   0x34, 0x56, 0x78, 0x90, 0x12, 0x34};
    // The 12 bytes must end inside the 16 of data, so this holds only while kReplyData is at most
    // 4.
    std::copy(std::begin(digits), std::end(digits), data + frame::kReplyData);
    const std::uint64_t allocations = test::ThreadAllocations();
    for ([[maybe_unused]] auto _ : state) {
        // Forces the bytes to be read again in each iteration instead of reusing the first result.
        benchmark::DoNotOptimize(data);
        double value = DecodePackedDecimal(data, frame::kReplyData, count);
        benchmark::DoNotOptimize(value);
    }
    Finish(state, test::ThreadAllocations() - allocations, 0, 0);
}

}  // namespace

}  // namespace vm30::bench

// Host operations, under the names of the operation table.
BENCHMARK(vm30::bench::BM_StopDispenser)->Name("op/StopDispenser");
// Registration happens during static initialization, before main. The prefixes op/ and part/ let a
// name filter run either group alone.
BENCHMARK(vm30::bench::BM_ReadDeliveryPair)->Name("op/ReadDeliveryPair");
BENCHMARK(vm30::bench::BM_ReadTotals)->Name("op/ReadTotals");
BENCHMARK(vm30::bench::BM_SetTotal)->Name("op/SetTotal");
BENCHMARK(vm30::bench::BM_ReadDelivery)->Name("op/ReadDelivery");
BENCHMARK(vm30::bench::BM_GetStateCode)->Name("op/GetStateCode");
BENCHMARK(vm30::bench::BM_SetPrice)->Name("op/SetPrice");
// Listed next to op/SetPrice under a related name, so that the two rows can be compared directly.
BENCHMARK(vm30::bench::BM_SetPriceWithPriceMode)->Name("op/SetPrice+PriceMode");
BENCHMARK(vm30::bench::BM_SelectPriceLevel)->Name("op/SelectPriceLevel");
BENCHMARK(vm30::bench::BM_PresetVolume)->Name("op/PresetVolume");
BENCHMARK(vm30::bench::BM_PresetAmount)->Name("op/PresetAmount");
BENCHMARK(vm30::bench::BM_StartDispenser)->Name("op/StartDispenser");
BENCHMARK(vm30::bench::BM_StartDispenserEx)->Name("op/StartDispenserEx");
BENCHMARK(vm30::bench::BM_GetState)->Name("op/GetState");
BENCHMARK(vm30::bench::BM_StopDispenserEx)->Name("op/StopDispenserEx");
BENCHMARK(vm30::bench::BM_OpenChannel)->Name("op/OpenChannel");
// Building blocks.
BENCHMARK(vm30::bench::BM_Exchange)->Name("part/Exchange(3->20)");
BENCHMARK(vm30::bench::BM_FrameBuilding)->Name("part/FrameBuilding(10)");
// Each Arg makes a row of its own, such as part/Validator/5, and reaches the function as range(0).
BENCHMARK(vm30::bench::BM_Validator)->Name("part/Validator")->Arg(5)->Arg(8)->Arg(20);
BENCHMARK(vm30::bench::BM_EncodeAddressByte)->Name("part/EncodeAddressByte");
BENCHMARK(vm30::bench::BM_RoundHalfEven)->Name("part/RoundHalfEven");
// Each triple is one row, read as range(0) to range(2); a new layout must also suit the value and
// the field size chosen in the function.
BENCHMARK(vm30::bench::BM_EncodePackedDecimal)
    ->Name("part/EncodePackedDecimal")
    ->Args({2, 4, 0})
    ->Args({3, 6, 0})
    ->Args({7, 8, 6});
// The argument is the count passed to the decoder; the prepared reply holds 12 digit bytes.
BENCHMARK(vm30::bench::BM_DecodePackedDecimal)->Name("part/DecodePackedDecimal")->Arg(4)->Arg(6);

int main(int argc, char** argv) {
    // The allocation meter must see an allocation, or every 0 it reports
    // would mean nothing.
    const std::uint64_t before = vm30::test::ThreadAllocations();
    auto probe = std::make_unique<int>(1);
    int* escaped = probe.get();
    // Lets the pointer escape, because the compiler may otherwise remove a matched new and delete,
    // and the probe would then fail with a working counter.
    benchmark::DoNotOptimize(escaped);
    probe.reset();
    // Exactly 1 is required: 0 means a blind counter, and more would mean that something besides
    // the probe, such as the release, is counted.
    if (vm30::test::ThreadAllocations() - before != 1) {
        std::fprintf(stderr, "FAIL: the allocation counter does not see operator new\n");
        // Exit code 2 means that nothing was measured, for this reason or because of bad
        // arguments; 1 means that the rows ran and at least one failed.
        return 2;
    }
    // Initialize takes the flags it knows out of argv, so what is left afterwards is unrecognized
    // and stops the program before a run.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Can be tested only here, since the rows set the flag while they run.
    if (vm30::bench::anyFailure) {
        std::fprintf(stderr,
                     "FAIL: an operation allocated or had a reply rejected (rows marked FAIL)\n");
        return 1;
    }
    return 0;
}
