// The commands that carry out one driver operation each.
#include <iostream>
#include <memory>
#include <vector>

#include "protocol/PumpStates.h"
#include "tool/Commands.h"

namespace vm30::tool {

namespace {

// The positional arguments of a command, by name. Only the command the
// line names fills them.
struct Arguments {
    std::string dispenser;
    std::string nozzle;
    std::string level;
    std::string quantity;  // litres, amount, counter value or price
};

struct Positional {
    const char* name;
    const char* help;
    std::string Arguments::*field;
};

struct DriverCommand {
    const char* name;
    const char* help;
    std::vector<Positional> positionals;
    int (*run)(Session& session, const Arguments& args);
};

int Info(Session& session, const Arguments& /*args*/) {
    DriverHost& host = session.Open();
    auto& driver = host.Driver();
    std::cout << "module: " << host.LoadedModule().Path() << "\n"
              << "identification: " << FromWin1251(driver.GetDriverInfo()) << "\n"
              << "configuration byte " << session.Options().config << ": price scale "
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
}

int Open(Session& session, const Arguments& /*args*/) {
    DriverHost& host = session.Open();
    std::cout << "channel " << int{host.Channel()} << " open on " << host.Device()
              << " (mode 11, 4800 bit/s), link state "
              << int{host.Driver().GetLinkStateOf(host.Channel())} << "\n";
    return 0;
}

int State(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    DriverHost& host = session.Open();
    vm30::DispenserState state{};
    session.Call("state", [&](TVM30& driver) {
        driver.GetState(host.Channel(), static_cast<std::uint8_t>(d), 0, state);
    });
    std::cout << "dispenser " << d << ": "
              << protocol::StatusText(state.StatusByte, protocol::StatusSide::Host)
              << session.LinkNote() << "\n";
    return 0;
}

int Start(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    DriverHost& host = session.Open();
    session.Call("start", [&](TVM30& driver) { driver.StartDispenser(host.Channel(), d, 0); });
    std::cout << "dispenser " << d << ": started\n";
    return 0;
}

int Stop(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    DriverHost& host = session.Open();
    session.Call("stop", [&](TVM30& driver) { driver.StopDispenser(host.Channel(), d, 0); });
    std::cout << "dispenser " << d << ": stopped\n";
    return 0;
}

int PresetVolume(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    const double litres = ParseReal(args.quantity, "litres");
    DriverHost& host = session.Open();
    session.Call("preset volume",
                 [&](TVM30& driver) { driver.PresetVolume(host.Channel(), d, 0, 0, litres); });
    std::cout << "dispenser " << d << ": preset " << Fixed(litres, 3) << " l\n";
    return 0;
}

int PresetAmount(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    const double amount = ParseReal(args.quantity, "amount");
    DriverHost& host = session.Open();
    session.Call("preset amount",
                 [&](TVM30& driver) { driver.PresetAmount(host.Channel(), d, 0, 0, amount); });
    std::cout << "dispenser " << d << ": preset " << Fixed(amount, session.MoneyDecimals()) << "\n";
    return 0;
}

int Read(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    DriverHost& host = session.Open();
    double volume = 0.0;
    double money = 0.0;
    session.Call("read delivery",
                 [&](TVM30& driver) { driver.ReadDeliveryPair(host.Channel(), d, volume, money); });
    std::cout << "dispenser " << d << ": volume " << Fixed(volume, 3) << " l, money "
              << Fixed(money, session.MoneyDecimals()) << session.LinkNote() << "\n";
    return 0;
}

int Totals(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    const int n = ParseNozzle(args.nozzle);
    DriverHost& host = session.Open();
    double first = 0.0;
    double second = 0.0;
    session.Call("read totals", [&](TVM30& driver) {
        driver.ReadTotals(host.Channel(), d, n, first, second, 0, 0);
    });
    std::cout << "dispenser " << d << ", nozzle " << n << ": volume total " << Fixed(first, 1)
              << ", money total " << Fixed(second, 1) << session.LinkNote() << "\n";
    return 0;
}

int SetTotal(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    const int n = ParseNozzle(args.nozzle);
    const double value = ParseReal(args.quantity, "value");
    DriverHost& host = session.Open();
    session.Call("set total",
                 [&](TVM30& driver) { driver.SetTotal(host.Channel(), d, n, value, 0, 0, 0); });
    std::cout << "dispenser " << d << ", nozzle " << n << ": volume total set to "
              << Fixed(value, 1) << "\n";
    return 0;
}

int Price(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    const int n = ParseNozzle(args.nozzle);
    const int level = ParseLevel(args.level);
    const double price = ParseReal(args.quantity, "price");
    DriverHost& host = session.Open();
    session.Call("set price",
                 [&](TVM30& driver) { driver.SetPrice(host.Channel(), d, n, level, 0, price); });
    std::cout << "dispenser " << d << ", nozzle " << n << ", level " << level << ": price "
              << Fixed(price, session.PriceDecimals()) << "\n";
    return 0;
}

int PriceLevel(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    const int level = ParseLevel(args.level);
    DriverHost& host = session.Open();
    session.Call("select price level",
                 [&](TVM30& driver) { driver.SelectPriceLevel(host.Channel(), d, level); });
    std::cout << "dispenser " << d << ": price level " << level << " selected\n";
    return 0;
}

const std::vector<DriverCommand>& DriverCommands() {
    const Positional dispenser{"dispenser", "dispenser 1..32", &Arguments::dispenser};
    const Positional nozzle{"nozzle", "nozzle 1..6", &Arguments::nozzle};
    const Positional level{"level", "price level 0 or 1", &Arguments::level};
    static const std::vector<DriverCommand> commands{
        {"info", "identification text, scales and option answers of the driver", {}, Info},
        {"open", "set up the channel's line (mode 11, 4800 bit/s)", {}, Open},
        {"state", "state of a dispenser", {dispenser}, State},
        {"start", "start (authorise) a dispenser", {dispenser}, Start},
        {"stop", "stop a dispenser", {dispenser}, Stop},
        {"preset-volume",
         "preset the next delivery by volume",
         {dispenser, {"litres", "volume in litres (whole litres are sent)", &Arguments::quantity}},
         PresetVolume},
        {"preset-amount",
         "preset the next delivery by money",
         {dispenser, {"amount", "money amount", &Arguments::quantity}},
         PresetAmount},
        {"read", "read the current delivery (volume and money)", {dispenser}, Read},
        {"totals", "read both totalizers of a nozzle", {dispenser, nozzle}, Totals},
        {"set-total",
         "set the volume totalizer of a nozzle",
         {dispenser, nozzle, {"value", "new value", &Arguments::quantity}},
         SetTotal},
        {"price",
         "set the unit price of a nozzle for a price level",
         {dispenser, nozzle, level, {"price", "unit price", &Arguments::quantity}},
         Price},
        {"price-level", "select the price level of a dispenser", {dispenser, level}, PriceLevel},
    };
    return commands;
}

}  // namespace

void AddDriverCommands(CLI::App& app, Session& session, CommandBody& chosen) {
    const auto args = std::make_shared<Arguments>();
    for (const DriverCommand& command : DriverCommands()) {
        CLI::App* sub = app.add_subcommand(command.name, command.help);
        for (const Positional& positional : command.positionals) {
            sub->add_option(positional.name, (*args).*positional.field, positional.help)
                ->required();
        }
        sub->callback([&session, &chosen, args, run = command.run] {
            chosen = [&session, args, run] { return run(session, *args); };
        });
    }
}

}  // namespace vm30::tool
