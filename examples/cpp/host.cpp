// A host in one file: loads the installed module, drives dispenser 7 on
// channel 1 through the station's serial dispatcher and prints a delivery.
//   host /dev/ttyUSB0        (or a simulated line: vm30-sim --config 0x02)
#include <dlfcn.h>
#include <vm30/dispatcher/SerialDispatcher.h>
#include <vm30/driver/VM30.h>
#include <vm30/runtime/Win1251ToUtf8.h>

#include <chrono>
#include <cstdio>
#include <thread>

using vm30::Win1251ToUtf8;

int Deliver(vm30::TVM30& driver) {
    try {
        driver.SetPrice(1, 7, 1, 0, 0, 5.0);  // nozzle 1, price level 0
        driver.PresetAmount(1, 7, 0, 0, 50.0);
        driver.StartDispenser(1, 7, 0);
        vm30::DispenserState state{};
        for (int poll = 0; poll < 600 && state.PumpState != 5; ++poll) {  // 5: finished
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            driver.GetState(1, 7, 0, state);
        }
        double money = 0;
        const double volume = driver.ReadDelivery(1, 7, money);
        std::printf("%.2f l, %.2f\n", volume, money);
        return state.PumpState == 5 ? 0 : 1;
    } catch (const vm30::Exception& e) {  // ESerialIO: a failed exchange
        std::fprintf(stderr, "host: %s\n", Win1251ToUtf8(e.what()).c_str());
        return 1;
    }
}

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "/dev/ttyUSB0";
    void* module = dlopen(VM30_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);  // set by CMake
    if (module == nullptr) {
        std::fprintf(stderr, "host: %s\n", dlerror());
        return 1;
    }
    auto* getVM30 = reinterpret_cast<decltype(&GetVM30)>(dlsym(module, "GetVM30"));
    if (getVM30 == nullptr) {
        std::fprintf(stderr, "host: %s has no GetVM30\n", VM30_MODULE_PATH);
        return 1;
    }
    int status = 1;
    {
        vm30::station::SerialDispatcher lines;  // outlives the driver objects
        lines.AssignLine(1, port);
        vm30::TVM30* driver = getVM30(0x02, 0, &lines);  // PriceScale 100, AmountScale 100
        std::printf("%s\n", Win1251ToUtf8(driver->GetDriverInfo()).c_str());
        if (const std::int32_t code = driver->OpenChannel(1); code != 0) {
            std::fprintf(stderr, "host: %s\n", lines.DescribeFailure(1, code).c_str());
        } else {
            status = Deliver(*driver);
        }
        delete driver;  // the host owns it
    }
    dlclose(module);
    return status;
}
