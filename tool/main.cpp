// vm30: the station's command-line tool. It loads the driver module as a
// host does, hands it the serial dispatcher and drives dispensers with it:
// on a serial line given with --port, or on a simulated line in this process.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/FailureCodes.h"
#include "simulator/PumpState.h"
#include "tool/FrameDecoder.h"
#include "tool/Ports.h"
#include "tool/Station.h"
#include "tool/Text.h"

namespace {

using vm30::tool::Station;
using vm30::tool::StationOptions;
using namespace std::chrono_literals;

// A command line that cannot be carried out as given.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An operation that ran and failed (the driver, the line).
class OperationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::atomic<bool> gInterrupted{false};

extern "C" void OnInterrupt(int /*signal*/) { gInterrupted.store(true); }

// Decimal, or hexadecimal with 0x; nothing else, no trailing text.
long long ParseInteger(const std::string& text, const std::string& what, long long min,
                       long long max) {
    long long value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        begin += 2;
        base = 16;
    }
    const auto result = std::from_chars(begin, end, value, base);
    if (text.empty() || result.ec == std::errc::invalid_argument || result.ptr != end) {
        throw UsageError(what + ": '" + text + "' is not a whole number");
    }
    if (result.ec == std::errc::result_out_of_range || value < min || value > max) {
        throw UsageError(what + ": " + text + " is outside " + std::to_string(min) + ".." +
                         std::to_string(max));
    }
    return value;
}

double ParseReal(const std::string& text, const std::string& what) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    if (text.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) {
        throw UsageError(what + ": '" + text + "' is not a number");
    }
    return value;
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

struct Globals {
    StationOptions station;
    std::string config = "0x49";
    std::string channel = "1";
    int responseMs = 0;
    int byteMs = 0;
    int retries = -1;
    std::string replyAddress = "on";
    std::string echo = "auto";
};

class Tool {
public:
    Tool(Globals& globals, std::string programPath)
        : globals_(globals), programPath_(std::move(programPath)) {}

    Station& Open() {
        StationOptions options = globals_.station;
        options.programPath = programPath_;
        options.config =
            static_cast<std::uint8_t>(ParseInteger(globals_.config, "--config", 0, 255));
        options.channel =
            static_cast<std::uint8_t>(ParseInteger(globals_.channel, "--channel", 1, 20));
        if (globals_.responseMs > 0) {
            options.line.responseTimeout = std::chrono::milliseconds(globals_.responseMs);
        }
        if (globals_.byteMs > 0) {
            options.line.byteTimeout = std::chrono::milliseconds(globals_.byteMs);
        }
        if (globals_.retries >= 0) {
            options.line.retries = static_cast<std::uint8_t>(globals_.retries);
        }
        options.line.replyAddress = globals_.replyAddress == "on";
        options.line.echo = globals_.echo == "on"    ? vm30::station::EchoMode::On
                            : globals_.echo == "off" ? vm30::station::EchoMode::Off
                                                     : vm30::station::EchoMode::Auto;
        try {
            station_ = std::make_unique<Station>(options);
            station_->OpenChannel();
        } catch (const std::runtime_error& error) {
            throw OperationError(error.what());
        }
        return *station_;
    }

    // Runs a driver operation; its errors become one line with the line's
    // own account of what failed.
    template <typename F>
    void Driver(const std::string& what, F&& operation) {
        try {
            operation(station_->Driver());
        } catch (const vm30::ESerialIO& error) {
            throw OperationError(what + ": " + vm30::tool::FromWin1251(error.Message()) + " (" +
                                 station_->LastFailure() + ")");
        } catch (const vm30::Exception& error) {
            throw OperationError(what + ": " + vm30::tool::FromWin1251(error.Message()));
        }
    }

    // A readout decodes nothing when the link state is not 1; say so.
    std::string LinkNote() {
        const auto state = station_->Driver().GetLinkStateOf(station_->Channel());
        return state == 1 ? "" : " (link state " + std::to_string(state) + ": nothing decoded)";
    }

    [[nodiscard]] const vm30::tool::Scales& Scales() const { return station_->GetScales(); }
    [[nodiscard]] int MoneyDecimals() const { return vm30::tool::DecimalsOf(Scales().amountScale); }
    [[nodiscard]] int PriceDecimals() const {
        return vm30::tool::DecimalsOf(Scales().priceScale) + 1;
    }
    [[nodiscard]] const Globals& GetGlobals() const { return globals_; }
    Station& GetStation() { return *station_; }

private:
    Globals& globals_;
    std::string programPath_;
    std::unique_ptr<Station> station_;
};

int ParseDispenser(const std::string& text) {
    return static_cast<int>(ParseInteger(text, "dispenser", 1, 32));
}

int ParseNozzle(const std::string& text) {
    return static_cast<int>(ParseInteger(text, "nozzle", 1, 6));
}

int ParseLevel(const std::string& text) {
    return static_cast<int>(ParseInteger(text, "price level", 0, 1));
}

std::string StateText(const vm30::DispenserState& state) {
    const auto& info = vm30::sim::FromHostCode(state.PumpState);
    char status[8];
    std::snprintf(status, sizeof status, "0x%02X", state.StatusByte);
    std::string text = std::string(info.name) + " (pump state " + std::to_string(info.hostCode) +
                       ": " + std::string(info.description) + "), status byte " + status;
    std::string flags;
    for (const auto& flag : vm30::sim::kStatusFlags) {
        if ((state.StatusByte & flag.bit) != 0) {
            flags += (flags.empty() ? "" : ", ") + std::string(flag.name);
        }
    }
    if (!flags.empty()) {
        text += " [" + flags + "]";
    }
    return text;
}

std::string StatisticsText(const vm30::station::LineStatistics& s) {
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const std::uint64_t attempts = s.exchanges + s.retries;
    char text[384];
    std::snprintf(
        text, sizeof text,
        "line: %llu exchanges, %llu accepted, %llu timeouts, %llu short, %llu rejected, "
        "%llu retries, %llu noise bytes, %llu foreign, %llu echoes; round trip mean %.1f ms, "
        "max %.1f ms; %.1f wake-ups per exchange; low latency %s",
        static_cast<unsigned long long>(s.exchanges), static_cast<unsigned long long>(s.accepted),
        static_cast<unsigned long long>(s.timeouts),
        static_cast<unsigned long long>(s.shortReplies),
        static_cast<unsigned long long>(s.rejected), static_cast<unsigned long long>(s.retries),
        static_cast<unsigned long long>(s.noiseBytes), static_cast<unsigned long long>(s.foreign),
        static_cast<unsigned long long>(s.echoes), ms(s.RoundTripMean()), ms(s.roundTripMax),
        attempts == 0 ? 0.0 : static_cast<double>(s.wakeups) / static_cast<double>(attempts),
        s.lowLatency ? "on" : "not supported by the device");
    return text;
}

std::string Bar(double share, int width) {
    const double clamped = std::clamp(share, 0.0, 1.0);
    const int filled = static_cast<int>(std::lround(clamped * width));
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "]";
}

int RunDemo(Tool& tool, int dispenser, int nozzle, double price, double amount, bool allowPort) {
    if (!tool.GetGlobals().station.port.empty() && !allowPort) {
        throw UsageError(
            "demo: on a serial line the demo starts a real delivery; add --allow-port if the far "
            "side is a simulator");
    }
    Station& station = tool.Open();
    auto& driver = station.Driver();
    const int channel = station.Channel();
    const int md = tool.MoneyDecimals();
    std::cout << "module " << station.LoadedModule().Path() << ": "
              << vm30::tool::FromWin1251(driver.GetDriverInfo()) << "\n"
              << "line: channel " << channel << " on " << station.Device()
              << (station.Simulator() != nullptr ? " (embedded simulator)" : "") << ", price scale "
              << tool.Scales().priceScale << ", amount scale " << tool.Scales().amountScale << "\n";

    double totalBefore = 0.0;
    double moneyTotalBefore = 0.0;
    tool.Driver("read totals", [&](vm30::TVM30& d) {
        d.ReadTotals(channel, dispenser, nozzle, totalBefore, moneyTotalBefore, 0, 0);
    });
    tool.Driver("set price",
                [&](vm30::TVM30& d) { d.SetPrice(channel, dispenser, nozzle, 0, 0, price); });
    std::cout << "1. price " << Fixed(price, tool.PriceDecimals()) << " set on dispenser "
              << dispenser << ", nozzle " << nozzle << ", price level 0\n";
    tool.Driver("select price level",
                [&](vm30::TVM30& d) { d.SelectPriceLevel(channel, dispenser, 0); });
    tool.Driver("preset amount",
                [&](vm30::TVM30& d) { d.PresetAmount(channel, dispenser, 0, 0, amount); });
    std::cout << "2. preset by money: " << Fixed(amount, md) << "\n";
    tool.Driver("start", [&](vm30::TVM30& d) { d.StartDispenser(channel, dispenser, 0); });
    std::cout << "3. started; delivering:\n";

    const bool live = ::isatty(STDOUT_FILENO) != 0;
    int lastQuarter = -1;
    double volume = 0.0;
    double money = 0.0;
    std::uint8_t pumpState = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10min;
    while (!gInterrupted.load()) {
        vm30::DispenserState state{};
        tool.Driver("state", [&](vm30::TVM30& d) {
            d.GetState(static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(dispenser), 0,
                       state);
        });
        tool.Driver("read delivery",
                    [&](vm30::TVM30& d) { d.ReadDeliveryPair(channel, dispenser, volume, money); });
        pumpState = state.PumpState;
        const double share = amount > 0 ? money / amount : 1.0;
        const std::string progress = "   " + Bar(share, 30) + " " + Fixed(share * 100.0, 0) +
                                     "%  volume " + Fixed(volume, 3) + " l  money " +
                                     Fixed(money, md) + " of " + Fixed(amount, md) + "  (" +
                                     std::string(vm30::sim::FromHostCode(pumpState).name) + ")";
        const int quarter = static_cast<int>(std::floor(std::clamp(share, 0.0, 1.0) * 4.0));
        const bool done =
            vm30::sim::FromHostCode(pumpState).state != vm30::sim::PumpState::Fuelling &&
            vm30::sim::FromHostCode(pumpState).state != vm30::sim::PumpState::Authorised;
        if (live) {
            std::cout << "\r" << progress << "\x1b[K" << std::flush;
        } else if (quarter != lastQuarter || done) {
            std::cout << progress << "\n";
        }
        lastQuarter = quarter;
        if (done) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw OperationError("demo: the delivery did not reach the preset within 10 minutes");
        }
        std::this_thread::sleep_for(100ms);
    }
    if (live) {
        std::cout << "\n";
    }
    if (gInterrupted.load()) {
        tool.Driver("stop", [&](vm30::TVM30& d) { d.StopDispenser(channel, dispenser, 0); });
        throw OperationError("demo: interrupted; the dispenser was stopped");
    }
    tool.Driver("stop", [&](vm30::TVM30& d) { d.StopDispenser(channel, dispenser, 0); });
    std::cout << "4. dispenser " << vm30::sim::FromHostCode(pumpState).name
              << " at the preset; stop sent\n";
    tool.Driver("read delivery",
                [&](vm30::TVM30& d) { volume = d.ReadDelivery(channel, dispenser, money); });
    std::cout << "   delivery read: volume " << Fixed(volume, 3) << " l, money "
              << Fixed(money, md);
    if (auto* line = station.Simulator()) {
        const auto view = line->View(dispenser);
        std::cout << " (the dispenser's own money figure: "
                  << vm30::tool::ScaledDecimal(view->money, md, md) << ")";
    }
    std::cout << "\n";
    double totalAfter = 0.0;
    double moneyTotalAfter = 0.0;
    tool.Driver("read totals", [&](vm30::TVM30& d) {
        d.ReadTotals(channel, dispenser, nozzle, totalAfter, moneyTotalAfter, 0, 0);
    });
    std::cout << "5. totals of nozzle " << nozzle << ": volume " << Fixed(totalBefore, 1) << " -> "
              << Fixed(totalAfter, 1) << ", money " << Fixed(moneyTotalBefore, 1) << " -> "
              << Fixed(moneyTotalAfter, 1) << "\n";
    const bool exact = money == amount;
    std::cout << "money read " << Fixed(money, md) << (exact ? " == " : " != ") << "preset "
              << Fixed(amount, md)
              << (exact ? ": exactly the preset (the driver reports the preset for a figure "
                          "within 0.11 of it)"
                        : ": NOT the preset")
              << "\n";
    if (!exact) {
        throw OperationError("demo: the money read is not exactly the preset");
    }
    return 0;
}

int RunWatch(Tool& tool, const std::vector<std::string>& dispenserTexts, int intervalMs, int count,
             bool start) {
    std::vector<int> dispensers;
    dispensers.reserve(dispenserTexts.size());
    for (const auto& text : dispenserTexts) {
        dispensers.push_back(ParseDispenser(text));
    }
    Station& station = tool.Open();
    const int channel = station.Channel();
    const int md = tool.MoneyDecimals();
    if (start) {
        for (const int d : dispensers) {
            tool.Driver("start",
                        [&](vm30::TVM30& driver) { driver.StartDispenser(channel, d, 0); });
        }
    }
    const bool live = ::isatty(STDOUT_FILENO) != 0;
    for (int round = 0; (count == 0 || round < count) && !gInterrupted.load(); ++round) {
        if (live && round > 0) {
            std::cout << "\x1b[" << dispensers.size() + 1 << "A";
        }
        for (const int d : dispensers) {
            vm30::DispenserState state{};
            double volume = 0.0;
            double money = 0.0;
            std::string line;
            try {
                tool.Driver("state", [&](vm30::TVM30& driver) {
                    driver.GetState(static_cast<std::uint8_t>(channel),
                                    static_cast<std::uint8_t>(d), 0, state);
                    driver.ReadDeliveryPair(channel, d, volume, money);
                });
                line = "dispenser " + std::to_string(d) + ": " +
                       std::string(vm30::sim::FromHostCode(state.PumpState).name) + ", volume " +
                       Fixed(volume, 3) + " l, money " + Fixed(money, md);
            } catch (const OperationError& error) {
                // A watch goes on past a dispenser that does not answer.
                line = "dispenser " + std::to_string(d) + ": " + error.what();
            }
            std::cout << (live ? "\x1b[2K" : "") << line << "\n";
        }
        std::cout << (live ? "\x1b[2K" : "")
                  << StatisticsText(
                         station.Dispatcher().Statistics(static_cast<std::uint8_t>(channel)))
                  << std::endl;
        if (count == 0 || round + 1 < count) {
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        }
    }
    return 0;
}

int RunDecode(const std::vector<std::string>& words, const Globals& globals) {
    std::string text;
    for (const auto& word : words) {
        text += word + " ";
    }
    std::string error;
    const auto bytes = vm30::tool::ParseHex(text, error);
    if (!bytes) {
        throw UsageError("decode: " + error);
    }
    const auto config = static_cast<std::uint8_t>(ParseInteger(globals.config, "--config", 0, 255));
    // The scales as the driver derives them from its configuration byte.
    const auto line = vm30::sim::LineConfig::FromDriverConfig(config);
    const vm30::tool::Scales scales{line.priceScale, line.amountScale};
    const auto explanation = vm30::tool::ExplainFrame(*bytes, scales);
    std::cout << vm30::tool::Hex(*bytes) << "\n";
    for (const auto& l : explanation.lines) {
        std::cout << "  " << l << "\n";
    }
    return 0;
}

int RunPorts() {
    const auto ports = vm30::tool::ListSerialPorts();
    if (ports.empty()) {
        std::cout << "no serial ports found (pseudo-terminals are not listed)\n";
    }
    for (const auto& port : ports) {
        std::cout << port.device << (port.description.empty() ? "" : "  " + port.description)
                  << "\n";
    }
    return 0;
}

int Main(int argc, char** argv) {
    CLI::App app{
        "vm30: drive fuel dispensers through the VM30 driver module.\n"
        "Without --port the tool starts a simulated dispenser line in-process (on a\n"
        "pseudo-terminal) and works against it; each run starts a fresh line."};
    app.require_subcommand(1);
    app.fallthrough();
    Globals globals;
    app.add_option("--module", globals.station.modulePath,
                   "driver module to load (default: beside the tool, then the build tree)");
    app.add_option("--config", globals.config,
                   "configuration byte for GetVM30, decimal or 0x.. (default 0x49: price scale "
                   "10, amount scale 100)");
    // An empty path must not fall back to the simulator: a script whose device
    // variable is unset would otherwise drive a simulated line unawares.
    app.add_option("--port", globals.station.port,
                   "serial device of the line, e.g. /dev/ttyUSB0 (default: embedded simulator)")
        ->check(CLI::Validator(
            [](const std::string& path) {
                return path.empty() ? std::string("an empty device path names no line")
                                    : std::string();
            },
            "DEVICE"));
    app.add_option("--channel", globals.channel, "channel 1..20 the line is on (default 1)");
    app.add_flag("--trace", globals.station.trace, "print every frame sent and received");
    app.add_option("--response-timeout", globals.responseMs,
                   "ms to wait for a reply's first byte (default 150)")
        ->check(CLI::Range(1, 60000));
    app.add_option("--byte-timeout", globals.byteMs, "ms to wait between reply bytes (default 50)")
        ->check(CLI::Range(1, 60000));
    app.add_option("--retries", globals.retries,
                   "further attempts after a failed exchange (default 0)")
        ->check(CLI::Range(0, 10));
    app.add_option("--reply-address", globals.replyAddress,
                   "on: a reply must come from the address asked (default); off: for dispensers "
                   "that do not repeat it")
        ->check(CLI::IsMember({"on", "off"}));
    app.add_option("--echo", globals.echo,
                   "the adapter's echo of each request: auto (learned, default), on, off")
        ->check(CLI::IsMember({"auto", "on", "off"}));
    app.add_option("--sim-time-factor", globals.station.simTimeFactor,
                   "embedded simulator: how much faster than real time deliveries run")
        ->capture_default_str()
        ->check(CLI::Range(0.01, 10000.0));
    app.add_option("--sim-flow", globals.station.simFlow,
                   "embedded simulator: flow in litres per minute")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 1000.0));
    app.add_flag("--sim-pace", globals.station.simPace,
                 "embedded simulator: send at line speed (4800 bit/s)");

    Tool tool(globals, argv[0]);
    std::function<int()> run;
    std::vector<std::string> a;  // positional arguments of the chosen command

    const auto command = [&](const char* name, const char* help,
                             const std::vector<std::pair<const char*, const char*>>& positionals,
                             std::function<int()> body) {
        CLI::App* sub = app.add_subcommand(name, help);
        for (const auto& [pname, phelp] : positionals) {
            sub->add_option(pname, phelp)->required();
        }
        sub->callback([&a, &run, sub, body = std::move(body)] {
            a.clear();
            for (const CLI::Option* option : sub->get_options()) {
                if (option->get_positional()) {
                    a.push_back(option->as<std::string>());
                }
            }
            run = body;
        });
        return sub;
    };

    command("info", "identification text, scales and option answers of the driver", {}, [&] {
        Station& station = tool.Open();
        auto& driver = station.Driver();
        std::cout << "module: " << station.LoadedModule().Path() << "\n"
                  << "identification: " << vm30::tool::FromWin1251(driver.GetDriverInfo()) << "\n"
                  << "configuration byte " << globals.config << ": price scale "
                  << driver.GetPriceScale() << ", amount scale " << driver.GetAmountScale()
                  << ", price-mode command " << (driver.GetSendPriceMode() ? "on" : "off") << "\n";
        std::cout << "options:";
        for (int option = 1; option <= 10; ++option) {
            std::int32_t value = 0;
            if (driver.GetOption(option, value)) {
                std::cout << " " << option << "=" << value;
            }
        }
        std::cout << "\n";
        return 0;
    });
    command("open", "set up the channel's line (mode 11, 4800 bit/s)", {}, [&] {
        Station& station = tool.Open();
        std::cout << "channel " << int{station.Channel()} << " open on " << station.Device()
                  << " (mode 11, 4800 bit/s), link state "
                  << int{station.Driver().GetLinkStateOf(station.Channel())} << "\n";
        return 0;
    });
    command("state", "state of a dispenser", {{"dispenser", "dispenser 1..32"}}, [&] {
        const int d = ParseDispenser(a[0]);
        Station& station = tool.Open();
        vm30::DispenserState state{};
        tool.Driver("state", [&](vm30::TVM30& driver) {
            driver.GetState(station.Channel(), static_cast<std::uint8_t>(d), 0, state);
        });
        std::cout << "dispenser " << d << ": " << StateText(state) << tool.LinkNote() << "\n";
        return 0;
    });
    command("start", "start (authorise) a dispenser", {{"dispenser", "dispenser 1..32"}}, [&] {
        const int d = ParseDispenser(a[0]);
        Station& station = tool.Open();
        tool.Driver("start",
                    [&](vm30::TVM30& driver) { driver.StartDispenser(station.Channel(), d, 0); });
        std::cout << "dispenser " << d << ": started\n";
        return 0;
    });
    command("stop", "stop a dispenser", {{"dispenser", "dispenser 1..32"}}, [&] {
        const int d = ParseDispenser(a[0]);
        Station& station = tool.Open();
        tool.Driver("stop",
                    [&](vm30::TVM30& driver) { driver.StopDispenser(station.Channel(), d, 0); });
        std::cout << "dispenser " << d << ": stopped\n";
        return 0;
    });
    command(
        "preset-volume", "preset the next delivery by volume",
        {{"dispenser", "dispenser 1..32"}, {"litres", "volume in litres (whole litres are sent)"}},
        [&] {
            const int d = ParseDispenser(a[0]);
            const double litres = ParseReal(a[1], "litres");
            Station& station = tool.Open();
            tool.Driver("preset volume", [&](vm30::TVM30& driver) {
                driver.PresetVolume(station.Channel(), d, 0, 0, litres);
            });
            std::cout << "dispenser " << d << ": preset " << Fixed(litres, 3) << " l\n";
            return 0;
        });
    command("preset-amount", "preset the next delivery by money",
            {{"dispenser", "dispenser 1..32"}, {"amount", "money amount"}}, [&] {
                const int d = ParseDispenser(a[0]);
                const double amount = ParseReal(a[1], "amount");
                Station& station = tool.Open();
                tool.Driver("preset amount", [&](vm30::TVM30& driver) {
                    driver.PresetAmount(station.Channel(), d, 0, 0, amount);
                });
                std::cout << "dispenser " << d << ": preset " << Fixed(amount, tool.MoneyDecimals())
                          << "\n";
                return 0;
            });
    command("read", "read the current delivery (volume and money)",
            {{"dispenser", "dispenser 1..32"}}, [&] {
                const int d = ParseDispenser(a[0]);
                Station& station = tool.Open();
                double volume = 0.0;
                double money = 0.0;
                tool.Driver("read delivery", [&](vm30::TVM30& driver) {
                    driver.ReadDeliveryPair(station.Channel(), d, volume, money);
                });
                std::cout << "dispenser " << d << ": volume " << Fixed(volume, 3) << " l, money "
                          << Fixed(money, tool.MoneyDecimals()) << tool.LinkNote() << "\n";
                return 0;
            });
    command("totals", "read both totalizers of a nozzle",
            {{"dispenser", "dispenser 1..32"}, {"nozzle", "nozzle 1..6"}}, [&] {
                const int d = ParseDispenser(a[0]);
                const int n = ParseNozzle(a[1]);
                Station& station = tool.Open();
                double first = 0.0;
                double second = 0.0;
                tool.Driver("read totals", [&](vm30::TVM30& driver) {
                    driver.ReadTotals(station.Channel(), d, n, first, second, 0, 0);
                });
                std::cout << "dispenser " << d << ", nozzle " << n << ": volume total "
                          << Fixed(first, 1) << ", money total " << Fixed(second, 1)
                          << tool.LinkNote() << "\n";
                return 0;
            });
    command("set-total", "set the volume totalizer of a nozzle",
            {{"dispenser", "dispenser 1..32"}, {"nozzle", "nozzle 1..6"}, {"value", "new value"}},
            [&] {
                const int d = ParseDispenser(a[0]);
                const int n = ParseNozzle(a[1]);
                const double value = ParseReal(a[2], "value");
                Station& station = tool.Open();
                tool.Driver("set total", [&](vm30::TVM30& driver) {
                    driver.SetTotal(station.Channel(), d, n, value, 0, 0, 0);
                });
                std::cout << "dispenser " << d << ", nozzle " << n << ": volume total set to "
                          << Fixed(value, 1) << "\n";
                return 0;
            });
    command("price", "set the unit price of a nozzle for a price level",
            {{"dispenser", "dispenser 1..32"},
             {"nozzle", "nozzle 1..6"},
             {"level", "price level 0 or 1"},
             {"price", "unit price"}},
            [&] {
                const int d = ParseDispenser(a[0]);
                const int n = ParseNozzle(a[1]);
                const int level = ParseLevel(a[2]);
                const double price = ParseReal(a[3], "price");
                Station& station = tool.Open();
                tool.Driver("set price", [&](vm30::TVM30& driver) {
                    driver.SetPrice(station.Channel(), d, n, level, 0, price);
                });
                std::cout << "dispenser " << d << ", nozzle " << n << ", level " << level
                          << ": price " << Fixed(price, tool.PriceDecimals()) << "\n";
                return 0;
            });
    command("price-level", "select the price level of a dispenser",
            {{"dispenser", "dispenser 1..32"}, {"level", "price level 0 or 1"}}, [&] {
                const int d = ParseDispenser(a[0]);
                const int level = ParseLevel(a[1]);
                Station& station = tool.Open();
                tool.Driver("select price level", [&](vm30::TVM30& driver) {
                    driver.SelectPriceLevel(station.Channel(), d, level);
                });
                std::cout << "dispenser " << d << ": price level " << level << " selected\n";
                return 0;
            });

    std::vector<std::string> watchList;
    int interval = 500;
    int count = 0;
    bool watchStart = false;
    CLI::App* watch = app.add_subcommand(
        "watch", "poll dispensers: state, running delivery and line statistics, live");
    watch->add_option("dispensers", watchList, "dispensers 1..32")->required();
    watch->add_option("--interval", interval, "ms between polls")
        ->capture_default_str()
        ->check(CLI::Range(10, 60000));
    watch->add_option("--count", count, "number of polls (0: until interrupted)")
        ->capture_default_str()
        ->check(CLI::Range(0, 1000000));
    watch->add_flag("--start", watchStart, "start the dispensers first");
    watch->callback(
        [&] { run = [&] { return RunWatch(tool, watchList, interval, count, watchStart); }; });

    std::vector<std::string> hexWords;
    CLI::App* decode = app.add_subcommand(
        "decode", "explain a frame given in hex: command, dispenser, fields, checksum");
    decode->add_option("bytes", hexWords, "frame bytes, e.g. AA 07 0F 00 EA")->required();
    decode->callback([&] { run = [&] { return RunDecode(hexWords, globals); }; });

    CLI::App* ports = app.add_subcommand("ports", "list the machine's serial devices");
    ports->callback([&] { run = [] { return RunPorts(); }; });

    std::string demoDispenser = "1";
    std::string demoNozzle = "1";
    std::string demoPrice = "52.99";
    std::string demoAmount = "500";
    bool allowPort = false;
    CLI::App* demo = app.add_subcommand(
        "demo", "one whole delivery: price, money preset, start, live progress, stop, totals");
    demo->add_option("--dispenser", demoDispenser, "dispenser 1..32")->capture_default_str();
    demo->add_option("--nozzle", demoNozzle, "nozzle 1..6")->capture_default_str();
    demo->add_option("--price", demoPrice, "unit price")->capture_default_str();
    demo->add_option("--amount", demoAmount, "money preset")->capture_default_str();
    demo->add_flag("--allow-port", allowPort,
                   "run on the --port line too (only where the far side is a simulator)");
    demo->callback([&] {
        run = [&] {
            return RunDemo(tool, ParseDispenser(demoDispenser), ParseNozzle(demoNozzle),
                           ParseReal(demoPrice, "--price"), ParseReal(demoAmount, "--amount"),
                           allowPort);
        };
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            return app.exit(error);
        }
        // An unknown command is left over rather than named by the parser.
        const auto extra = app.remaining();
        if (app.get_subcommands().empty() && !extra.empty()) {
            throw UsageError("unknown command '" + extra.front() + "' (see --help)");
        }
        std::string what = error.what();
        if (what.empty()) {
            what = "bad command line (see --help)";
        }
        throw UsageError(what);
    }
    return run ? run() : 0;
}

}  // namespace

int main(int argc, char** argv) {
    vm30::tool::InitTerminalEncoding();
#if defined(_WIN32)
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
#else
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
    try {
        return Main(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << "vm30: " << error.what() << "\n";
        return 2;
    } catch (const OperationError& error) {
        std::cerr << "vm30: " << error.what() << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "vm30: " << error.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "vm30: unexpected error\n";
        return 1;
    }
}
