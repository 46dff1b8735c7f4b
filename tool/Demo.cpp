// demo: one whole delivery, step by step: price, money preset, start, live
// progress, stop, the delivery and totals read back, and whether the money
// read is exactly the preset.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>

#include "protocol/DecimalText.h"
#include "protocol/PumpStates.h"
#include "tool/Commands.h"
#include "tool/Terminal.h"

namespace vm30::tool {

namespace {

using namespace std::chrono_literals;

// Everything stays as typed text, because the range checks and their UsageError come from the
// Parse functions that RunDemo calls. The initial values double as the defaults that
// capture_default_str shows in the help.
struct DemoOptions {
    std::string dispenser = "1";
    std::string nozzle = "1";
    std::string price = "52.99";
    std::string amount = "500";
    // Without this flag RunDemo refuses a serial port before opening it.
    bool allowPort = false;
};

// The options read as numbers.
struct Delivery {
    // RunDemo fills this from the Parse functions and refuses a price or amount that is not above
    // 0, so the steps below can divide by the amount.
    int dispenser;
    int nozzle;
    double price;
    double amount;
};

// One reading of a nozzle's two counters. RunDemo takes it before the start and FinishDelivery
// after the stop, so that the two can be shown side by side.
struct Totals {
    double volume = 0.0;
    double money = 0.0;
};

// The share is clamped first, so the filled part stays within 0..width and neither string length
// can turn negative and wrap to a huge size. With a width of 30, a share of 0.5 gives 15 '#' and
// 15 '.'; a share of 1.2 gives 30 '#'. The width itself must not be negative.
std::string Bar(double share, int width) {
    const double clamped = std::clamp(share, 0.0, 1.0);
    const int filled = static_cast<int>(std::lround(clamped * width));
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "]";
}

// The driver writes both counters into the local struct through references, so the lambda has to
// capture by reference.
Totals ReadTotals(Session& session, std::uint8_t channel, const Delivery& delivery) {
    Totals totals;
    session.Call("read totals", [&](TVM30& d) {
        d.ReadTotals(channel, delivery.dispenser, delivery.nozzle, totals.volume, totals.money, 0,
                     0);
    });
    return totals;
}

// Needs an open session, since it reports the scales the driver is working with. The Simulator
// pointer is null when the line is a real port.
void PrintLine(Session& session, DriverHost& host) {
    std::cout << "module " << host.LoadedModule().Path() << ": "
              << FromWin1251(host.Driver().GetDriverInfo()) << "\n"
              << "line: channel " << int{host.Channel()} << " on " << host.Device()
              << (host.Simulator() != nullptr ? " (embedded simulator)" : "") << ", price scale "
              << session.GetScales().priceScale << ", amount scale "
              << session.GetScales().amountScale << "\n";
}

// Steps 1 to 3: price, money preset, start.
void StartDelivery(Session& session, std::uint8_t channel, const Delivery& delivery) {
    const int d = delivery.dispenser;
    session.Call("set price",
                 [&](TVM30& t) { t.SetPrice(channel, d, delivery.nozzle, 0, 0, delivery.price); });
    std::cout << "1. price " << Fixed(delivery.price, session.PriceDecimals())
              << " set on dispenser " << d << ", nozzle " << delivery.nozzle << ", price level 0\n";
    // The price above was stored under level 0, so that level is selected as well; otherwise the
    // dispenser could go on charging by another level.
    session.Call("select price level", [&](TVM30& t) { t.SelectPriceLevel(channel, d, 0); });
    // The preset has to be in place before session.Start, or the delivery would begin without its
    // limit.
    session.Call("preset amount",
                 [&](TVM30& t) { t.PresetAmount(channel, d, 0, 0, delivery.amount); });
    std::cout << "2. preset by money: " << Fixed(delivery.amount, session.MoneyDecimals()) << "\n";
    session.Start(d);
    std::cout << "3. started; delivering:\n";
}

// The progress line, its bar as wide as the terminal leaves room for.
std::string Progress(const Delivery& delivery, double volume, double money, int md,
                     const char* state, int columns) {
    // An amount of 0 would divide by zero, so it counts as complete.
    const double share = delivery.amount > 0 ? money / delivery.amount : 1.0;
    // The percentage is not clamped as the bar is: 510 of 500 shows a full bar with 102%.
    const std::string figures = " " + Fixed(share * 100.0, 0) + "%  volume " + Fixed(volume, 3) +
                                " l  money " + Fixed(money, md) + " of " +
                                Fixed(delivery.amount, md) + "  (" + state + ")";
    int bar = 30;
    // The 5 stands for the three leading spaces and the two brackets. With 80 columns and 50
    // characters of figures the bar gets 80 - 5 - 50 = 25. On a narrow terminal it stays at 5, and
    // the line may then be wider than the screen. When no column count is known it keeps its 30.
    if (columns > 0) {
        bar = std::clamp(columns - 5 - static_cast<int>(figures.size()), 5, 30);
    }
    return "   " + Bar(share, bar) + figures;
}

// How the delivery ended: by the state the dispenser reports, or by the
// figures (money at the preset and no longer changing), whichever first.
struct Ending {
    // The code from the latest poll, kept undecoded; FinishDelivery looks up its name with
    // FromHostCode.
    std::uint8_t pumpState = 0;
    bool byFigures = false;
};

// Polls the state and then the figures until one of the two endings holds, and returns which one.
// It leaves by exception when 10 minutes pass or the session reports an interruption.
Ending FollowDelivery(Session& session, std::uint8_t channel, const Delivery& delivery) {
    const int md = session.MoneyDecimals();
    Screen screen;
    // A steady clock, so that a change of the system time cannot shorten or stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + 10min;
    // No quarter equals -1, so the first pass draws a line even when the output is not live.
    int lastQuarter = -1;
    // A negative start cannot match money that has reached a preset above 0, so ending by figures
    // takes at least two readings.
    double lastMoney = -1.0;
    Ending ending;
    for (;;) {
        vm30::DispenserState state{};
        double volume = 0.0;
        double money = 0.0;
        session.Call("state", [&](TVM30& t) {
            t.GetState(channel, static_cast<std::uint8_t>(delivery.dispenser), 0, state);
        });
        session.Call("read delivery", [&](TVM30& t) {
            t.ReadDeliveryPair(channel, delivery.dispenser, volume, money);
        });
        ending.pumpState = state.PumpState;
        // Authorised counts as still running, because right after the start the dispenser may not
        // have begun to deliver.
        const auto& info = protocol::FromHostCode(ending.pumpState);
        const bool byState = info.state != protocol::PumpState::Fuelling &&
                             info.state != protocol::PumpState::Authorised;
        // One reading at the preset is not enough, as the figure may still be moving. Readings of
        // 480, 500 and 500 end the loop on the third.
        ending.byFigures = money >= delivery.amount && money == lastMoney;
        lastMoney = money;
        const std::string line =
            Progress(delivery, volume, money, md, info.name.data(), screen.Columns());
        const double share = delivery.amount > 0 ? money / delivery.amount : 1.0;
        // Quarters run from 0 to 4: a share of 0.49 gives floor(1.96) = 1, and 1.0 gives 4. Output
        // that is not live gets a line when this changes or the delivery ends, instead of one per
        // poll.
        const int quarter = static_cast<int>(std::floor(std::clamp(share, 0.0, 1.0) * 4.0));
        if (screen.Live() || quarter != lastQuarter || byState || ending.byFigures) {
            screen.Draw({line});
        }
        lastQuarter = quarter;
        // Tested before the deadline, so a delivery that ends on the last permitted pass still
        // counts as ended.
        if (byState || ending.byFigures) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw OperationError("demo: the delivery did not reach the preset within 10 minutes");
        }
        if (!WaitUnlessInterrupted(100ms)) {
            session.ThrowIfInterrupted();
        }
    }
    screen.Finish();
    return ending;
}

// Steps 4 and 5: stop, the delivery and totals read back, the verdict.
int FinishDelivery(Session& session, DriverHost& host, const Delivery& delivery,
                   const Ending& ending, const Totals& before) {
    const std::uint8_t channel = host.Channel();
    const int d = delivery.dispenser;
    const int md = session.MoneyDecimals();
    const std::string state(protocol::FromHostCode(ending.pumpState).name);
    std::cout << "4. delivery ended: "
              << (ending.byFigures
                      ? "money at the preset and no longer changing (state " + state + ")"
                      : "dispenser reports " + state)
              << "\n";
    // The returned text doubles as the result: one that does not begin with "stop sent" is raised
    // as the failure. Changing that wording in the session breaks this check.
    const std::string stop = session.StopAndAsk(d);
    if (!stop.starts_with("stop sent")) {
        throw OperationError("demo: " + stop);
    }
    std::cout << "   " << stop << "\n";
    double volume = 0.0;
    double money = 0.0;
    // Unlike ReadDeliveryPair in the polling loop, this call returns the volume and hands back the
    // money through its last argument.
    session.Call("read delivery", [&](TVM30& t) { volume = t.ReadDelivery(channel, d, money); });
    std::cout << "   delivery read: volume " << Fixed(volume, 3) << " l, money "
              << Fixed(money, md);
    if (auto* line = host.Simulator()) {
        std::cout << " (the dispenser's own money figure: "
                  << protocol::ScaledDecimal(line->Read(d).money, md, md) << ")";
    }
    std::cout << "\n";
    const Totals after = ReadTotals(session, channel, delivery);
    std::cout << "5. totals of nozzle " << delivery.nozzle << ": volume " << Fixed(before.volume, 1)
              << " -> " << Fixed(after.volume, 1) << ", money " << Fixed(before.money, 1) << " -> "
              << Fixed(after.money, 1) << "\n";
    // Compared without a tolerance, because the driver itself is expected to return the preset for
    // a figure close enough to it.
    const bool exact = money == delivery.amount;
    std::cout << "money read " << Fixed(money, md) << (exact ? " == " : " != ") << "preset "
              << Fixed(delivery.amount, md)
              << (exact ? ": exactly the preset (the driver reports the preset for a figure "
                          "within 0.11 of it)"
                        : ": NOT the preset")
              << "\n";
    // The verdict is printed before the throw, so the user sees both figures even when the command
    // fails.
    if (!exact) {
        throw OperationError("demo: the money read is not exactly the preset");
    }
    return 0;
}

// All parsing and both refusals come before Open, so a bad option or a refused port sends nothing
// to a dispenser.
int RunDemo(Session& session, const DemoOptions& options) {
    const Delivery delivery{ParseDispenser(options.dispenser), ParseNozzle(options.nozzle),
                            ParseReal(options.price, "--price"),
                            ParseReal(options.amount, "--amount")};
    // ParseReal asks just for a finite number, so zero and negative values have to be caught here.
    if (delivery.amount <= 0 || delivery.price <= 0) {
        throw UsageError(
            "demo: --price and --amount must be above 0 (a money preset of 0 means "
            "no limit on the dispenser)");
    }
    if (session.OnPort() && !options.allowPort) {
        throw UsageError(
            "demo: on a serial line the demo starts a real delivery; add --allow-port if the far "
            "side is a simulator");
    }
    DriverHost& host = session.Open();
    const std::uint8_t channel = host.Channel();
    PrintLine(session, host);
    // Has to be read before the start, or the totals shown in step 5 would already include part of
    // this delivery.
    const Totals before = ReadTotals(session, channel, delivery);
    StartDelivery(session, channel, delivery);
    const Ending ending = FollowDelivery(session, channel, delivery);
    return FinishDelivery(session, host, delivery, ending, before);
}

}  // namespace

void AddDemoCommand(CLI::App& app, Session& session, CommandBody& chosen) {
    // The parser writes into these strings after this function has returned. The callback's shared
    // pointer keeps them alive until then, and the stored body holds its own copy for the run. The
    // session and the chosen body are captured by reference and must outlive both.
    const auto options = std::make_shared<DemoOptions>();
    CLI::App* demo = app.add_subcommand(
        "demo", "one whole delivery: price, money preset, start, live progress, stop, totals");
    demo->add_option("--dispenser", options->dispenser, "dispenser 1..32")->capture_default_str();
    demo->add_option("--nozzle", options->nozzle, "nozzle 1..6")->capture_default_str();
    demo->add_option("--price", options->price, "unit price")->capture_default_str();
    demo->add_option("--amount", options->amount, "money preset")->capture_default_str();
    demo->add_flag("--allow-port", options->allowPort,
                   "run on the --port line too (only where the far side is a simulator)");
    demo->callback([&session, &chosen, options] {
        chosen = [&session, options] { return RunDemo(session, *options); };
    });
}

}  // namespace vm30::tool
