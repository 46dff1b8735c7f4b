// A whole delivery as a host runs it, against the simulator in this process
// instead of a real line: the module loaded by name, the station's serial
// dispatcher on the simulator's pseudo-terminal, dispenser 7 on channel 1.
// Prints each step; exit status 0 when the delivery ran as set.
#include <dlfcn.h>
#include <vm30/dispatcher/SerialDispatcher.h>
#include <vm30/driver/VM30.h>
#include <vm30/protocol/SimulatedLine.h>
#include <vm30/runtime/Win1251ToUtf8.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr std::uint8_t kConfig = 0x49;  // PriceScale 10, AmountScale 100
constexpr std::int32_t kChannel = 1;
constexpr std::int32_t kDispenser = 7;

bool Deliver(vm30::TVM30& driver) {
    // Nozzle 1, price level 0: 50.0 a litre, so the preset of 100.0 is 2 l.
    driver.SetPrice(kChannel, kDispenser, 1, 0, 0, 50.0);
    const std::int32_t level = driver.SelectPriceLevel(kChannel, kDispenser, 0);
    driver.PresetAmount(kChannel, kDispenser, 0, 0, 100.0);
    const std::int32_t started = driver.StartDispenser(kChannel, kDispenser, 0);
    vm30::DispenserState state{};
    for (int poll = 0; poll < 300 && state.PumpState != 5; ++poll) {  // 5: finished
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        driver.GetState(static_cast<std::uint8_t>(kChannel), kDispenser, 0, state);
    }
    double money = 0;
    const double volume = driver.ReadDelivery(kChannel, kDispenser, money);
    double first = 0;
    double second = 0;
    driver.ReadTotals(kChannel, kDispenser, 1, first, second, 0, 0);
    std::printf("level %d, start %d, state %u, %.2f l, %.2f money, totals %.1f l %.1f\n", level,
                started, static_cast<unsigned>(state.PumpState), volume, money, first, second);
    return level == 0 && started == 0 && state.PumpState == 5 && money == 100.0 && volume == 2.0;
}

}  // namespace

int main() {
    void* module = dlopen(VM30_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "simulated_delivery: %s\n", dlerror());
        return 1;
    }
    auto* getVM30 = reinterpret_cast<decltype(&GetVM30)>(dlsym(module, "GetVM30"));
    if (getVM30 == nullptr) {
        std::fprintf(stderr, "simulated_delivery: no GetVM30 in %s\n", VM30_MODULE_PATH);
        return 1;
    }
    vm30::protocol::SimulatedLineOptions options;
    options.config = kConfig;
    options.timeFactor = 20;  // 40 l/min, twenty times faster
    const auto line = vm30::protocol::StartSimulatedLine(options);
    bool ok = false;
    {
        vm30::station::SerialDispatcher lines;
        lines.AssignLine(kChannel, line->DevicePath());
        vm30::TVM30* driver = getVM30(kConfig, 0, &lines);
        if (const std::int32_t code = driver->OpenChannel(kChannel); code != 0) {
            std::fprintf(stderr, "simulated_delivery: %s\n",
                         lines.DescribeFailure(kChannel, code).c_str());
        } else {
            try {
                ok = Deliver(*driver);
            } catch (const vm30::Exception& e) {
                std::fprintf(stderr, "simulated_delivery: %s\n",
                             vm30::Win1251ToUtf8(e.what()).c_str());
            }
        }
        delete driver;
    }
    dlclose(module);
    return ok ? 0 : 1;
}
