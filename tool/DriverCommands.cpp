// The commands that carry out one driver operation each.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/PumpStates.h"
#include "tool/Commands.h"
#include "tool/JsonOutput.h"

namespace vm30::tool {

namespace {

// The positional arguments of a command, by name. Only the command the
// line names fills them.
struct Arguments {
    // A field stays empty when the named command does not take it, so each command reads just the
    // fields its table row lists.
    std::string dispenser;
    std::string nozzle;
    std::string level;
    std::string quantity;  // litres, amount, counter value or price
    // One flag serves all the commands that accept --json; the others leave it false.
    bool json = false;
};

// The member pointer says which string of Arguments the parser fills, so a row can be written
// before an Arguments object exists. The names and help texts are string literals, which last as
// long as the program.
struct Positional {
    const char* name;
    const char* help;
    std::string Arguments::*field;
};

// One row of the command table. The order of the positionals is the order in which the user types
// them, and run gets the Arguments once they are filled. To add a command, write its function and
// give it a row.
struct DriverCommand {
    const char* name;
    const char* help;
    std::vector<Positional> positionals;
    int (*run)(Session& session, const Arguments& args);
    bool json = false;  // takes --json
};

// What the field carried when it is not what was typed: "(10.7 rounded
// to whole litres)".
// A plain decimal without the zeros that do not change it: "010.50" is
// "10.5". Empty when the text is no plain decimal (an exponent, say).
std::string PlainDecimal(const std::string& text) {
    const auto point = text.find('.');
    // A second point is refused by searching again after the first one, so "1.2.3" is no plain
    // decimal. A sign, an exponent or the x of a hexadecimal number fails the character test.
    const bool digitsOnly =
        !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
        text.find('.', point == std::string::npos ? 0 : point + 1) == std::string::npos;
    if (!digitsOnly) {
        return "";
    }
    std::string plain = text;
    // Trailing zeros are cut only behind a point; without this test "100" would become "1".
    // "10.50" becomes "10.5", and "10.00" becomes "10." and then loses its point.
    if (point != std::string::npos) {
        plain.erase(plain.find_last_not_of('0') + 1);
        if (plain.back() == '.') {
            plain.pop_back();
        }
    }
    // Leading zeros go, but the last character stays: "000" leaves "0". "0.50" and ".5" both end
    // as ".5", so the two spellings compare equal.
    plain.erase(0, std::min(plain.find_first_not_of('0'), plain.size() - 1));
    return plain;
}

// What the field carried when it is not what was typed: "(10.7 rounded
// to whole litres)". Compared as decimal text, so that no binary
// rounding (or a machine's wider registers) makes a difference.
std::string RoundingNote(const std::string& typed, double value, const std::optional<Figure>& sent,
                         const char* unit) {
    // With no sent figure to compare against, no rounding can be claimed.
    if (!sent) {
        return "";
    }
    const std::string plain = PlainDecimal(typed);
    // Typed "10.70" against a sent "10.7" is the same text once normalized, so no note appears;
    // "10.7" against "11" gets one. Input such as "1e2" has no plain form and is compared by
    // number instead.
    const bool same = plain.empty() ? sent->Scaled() == value : plain == PlainDecimal(sent->Text());
    return same ? "" : " (" + typed + " rounded to " + unit + ")";
}

// A quantity that must be 0 or more; the driver would only fail to encode
// a negative one.
double ParseQuantity(const std::string& text, const std::string& what) {
    const double value = ParseReal(text, what);
    // Zero passes here, since a price or a counter value may be 0. The presets add
    // RefuseZeroPreset for that case.
    if (value < 0) {
        throw UsageError(what + ": " + text + " is negative");
    }
    return value;
}

// A preset of 0 means "no limit" on the dispenser: one that rounds to 0
// is refused before anything is sent.
void RefuseZeroPreset(double value, double unit, const std::string& what, const std::string& text) {
    // The unit is the smallest step of the preset field. In the default rounding mode nearbyint
    // takes halves to the even number: with a unit of 1 litre, 0.5 becomes 0 and is refused, while
    // 0.6 becomes 1 and passes. With a unit of 0.01, an amount of 0.004 gives 0.4 and is refused.
    if (std::nearbyint(value / unit) == 0.0) {
        throw UsageError(what + ": " + text + " rounds to 0 in the preset field, and a preset of " +
                         "0 means no limit on the dispenser");
    }
}

// Asks the driver about itself and addresses no dispenser, though the session still has to open
// first.
int Info(Session& session, const Arguments& args) {
    DriverHost& host = session.Open();
    auto& driver = host.Driver();
    Json options = Json::object();
    std::string optionText;
    // An option for which GetOption returns false is left out of both the text and the JSON, so a
    // gap in the numbers means no answer rather than a value of 0.
    for (int option = 1; option <= 10; ++option) {
        std::int32_t value = 0;
        if (driver.GetOption(option, value)) {
            options[std::to_string(option)] = value;
            optionText += " " + std::to_string(option) + "=" + std::to_string(value);
        }
    }
    // Converted from the driver's Windows-1251 once, ahead of the branch, so both forms of output
    // show the same text.
    const std::string identification = FromWin1251(driver.GetDriverInfo());
    if (args.json) {
        Json out;
        out["module"] = host.LoadedModule().Path();
        out["identification"] = identification;
        out["configurationByte"] = session.ConfigByte();
        out["priceScale"] = driver.GetPriceScale();
        out["amountScale"] = driver.GetAmountScale();
        out["priceModeCommand"] = driver.GetSendPriceMode();
        out["options"] = options;
        PrintJson(out);
        return 0;
    }
    std::cout << "module: " << host.LoadedModule().Path() << "\n"
              << "identification: " << identification << "\n"
              << "configuration byte " << session.Options().config << ": price scale "
              << driver.GetPriceScale() << ", amount scale " << driver.GetAmountScale()
              << ", price-mode command " << (driver.GetSendPriceMode() ? "on" : "off") << "\n"
              << "options:" << optionText << "\n";
    return 0;
}

// Opening the session is the whole operation; a line that cannot be set up leaves as an exception
// before anything is printed.
int Open(Session& session, const Arguments& /*args*/) {
    DriverHost& host = session.Open();
    // The braces turn the channel and link state into int, as a stream would print a byte-sized
    // value as a character.
    std::cout << "channel " << int{host.Channel()} << " open on " << host.Device()
              << " (mode 11, 4800 bit/s), link state "
              << int{host.Driver().GetLinkStateOf(host.Channel())} << "\n";
    return 0;
}

// The names rest on the project's own table of status codes
// (docs/pump-states.md), and the output says so.
std::string StateText(std::uint8_t statusByte) {
    const auto& info = protocol::FromHostCode(statusByte);
    // Room enough for the four characters of "0xFF" and the terminator.
    char status[8];
    std::snprintf(status, sizeof status, "0x%02X", statusByte);
    std::string flags;
    // Several flags can be set at once, so each bit is tested separately and a comma goes in from
    // the second name on.
    for (const auto& flag : protocol::kStatusFlags) {
        if ((statusByte & flag.bit) != 0) {
            flags += (flags.empty() ? "" : ", ") + std::string(flag.name);
        }
    }
    return "pump state " + std::to_string(info.hostCode) + " (" + std::string(info.name) +
           ", by the station's table: " + std::string(info.description) + "), status byte " +
           status + (flags.empty() ? "" : "; flags: " + flags);
}

// The number is parsed before Open, as in the other dispenser commands, so a mistyped one fails
// without touching the line.
int State(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    DriverHost& host = session.Open();
    vm30::DispenserState state{};
    session.Call("state", [&](TVM30& driver) {
        driver.GetState(host.Channel(), static_cast<std::uint8_t>(d), 0, state);
    });
    // Asked after the state request, so that it describes the link as that exchange left it.
    const int link = host.Driver().GetLinkStateOf(host.Channel());
    if (args.json) {
        Json out;
        out["dispenser"] = d;
        // Both outputs start from the whole status byte rather than PumpState, because the flags
        // are bits of that byte.
        out["state"] = HostStateJson(state.StatusByte);
        out["linkState"] = link;
        PrintJson(out);
        return 0;
    }
    std::cout << "dispenser " << d << ": " << StateText(state.StatusByte) << session.LinkNote()
              << "\n";
    return 0;
}

// Sends through session.Start, as the demo does, instead of a direct driver call; Open has to come
// first.
int Start(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    session.Open();
    session.Start(d);
    session.Stopped(d);  // started is what was asked for
    std::cout << "dispenser " << d << ": started\n";
    return 0;
}

// What "stopped" means is the dispenser's to say: its state after the stop.
int Stop(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    DriverHost& host = session.Open();
    // An acknowledged stop does not show that the dispenser has stopped, so a second exchange asks
    // for its state.
    session.Call("stop", [&](TVM30& driver) { driver.StopDispenser(host.Channel(), d, 0); });
    vm30::DispenserState state{};
    session.Call("state after the stop", [&](TVM30& driver) {
        driver.GetState(host.Channel(), static_cast<std::uint8_t>(d), 0, state);
    });
    const auto& info = protocol::FromHostCode(state.PumpState);
    std::cout << "dispenser " << d << ": stop acknowledged; it reports " << info.name
              << " (pump state " << int{info.hostCode} << ")\n";
    // Authorised is refused along with Fuelling, as the dispenser could still deliver. The state
    // is printed first, so the user sees it even though the command then fails.
    if (info.state == protocol::PumpState::Fuelling ||
        info.state == protocol::PumpState::Authorised) {
        throw OperationError("stop: dispenser " + std::to_string(d) + " still reports " +
                             std::string(info.name));
    }
    return 0;
}

int PresetVolume(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    const double litres = ParseQuantity(args.quantity, "litres");
    // The field holds whole litres whatever the scales are, so this check can run before the
    // session opens.
    RefuseZeroPreset(litres, 1.0, "litres", args.quantity);
    DriverHost& host = session.Open();
    session.Call("preset volume",
                 [&](TVM30& driver) { driver.PresetVolume(host.Channel(), d, 0, 0, litres); });
    // Taken from the request that was sent, so the output shows what the dispenser was given
    // rather than what was typed. When no such figure is found, a question mark takes its place.
    const auto sent = session.SentFigure(protocol::Command::VolumePreset, "volume");
    std::cout << "dispenser " << d << ": preset " << (sent ? sent->Text() : "?") << " l sent"
              << RoundingNote(args.quantity, litres, sent, "whole litres, as the field holds")
              << "\n";
    return 0;
}

int PresetAmount(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    const double amount = ParseQuantity(args.quantity, "amount");
    DriverHost& host = session.Open();
    // The smallest step depends on the driver's amount scale, so the session has to be open before
    // this check. A scale of 100 gives a unit of 0.01. The refusal still comes before the preset
    // is sent.
    RefuseZeroPreset(amount, 1.0 / host.GetScales().amountScale, "amount", args.quantity);
    session.Call("preset amount",
                 [&](TVM30& driver) { driver.PresetAmount(host.Channel(), d, 0, 0, amount); });
    const auto sent = session.SentFigure(protocol::Command::MoneyPreset, "money");
    std::cout << "dispenser " << d << ": preset " << (sent ? sent->Text() : "?") << " sent"
              << RoundingNote(args.quantity, amount, sent, "the amount scale") << "\n";
    return 0;
}

int Read(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    DriverHost& host = session.Open();
    double volume = 0.0;
    double money = 0.0;
    // Volume and money come from a single driver call, so they belong to the same reading.
    session.Call("read delivery",
                 [&](TVM30& driver) { driver.ReadDeliveryPair(host.Channel(), d, volume, money); });
    if (args.json) {
        Json out;
        out["dispenser"] = d;
        // The JSON is built from the received figures as well as the driver's doubles. A figure
        // that was not found goes in as a null pointer beside the double. The optionals are named
        // variables because FigureJson is handed pointers into them.
        const auto v = session.ReceivedFigure(protocol::Command::TransactionData, "volume");
        const auto m = session.ReceivedFigure(protocol::Command::TransactionData, "money");
        out["volume"] = FigureJson(v ? &*v : nullptr, volume);
        out["money"] = FigureJson(m ? &*m : nullptr, money);
        out["linkState"] = host.Driver().GetLinkStateOf(host.Channel());
        PrintJson(out);
        return 0;
    }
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
    // The first counter is the volume and the second the money, the same order the demo relies on.
    session.Call("read totals", [&](TVM30& driver) {
        driver.ReadTotals(host.Channel(), d, n, first, second, 0, 0);
    });
    if (args.json) {
        Json out;
        out["dispenser"] = d;
        out["nozzle"] = n;
        // Both figures are called "counter", so the command is what tells the volume reply from
        // the money reply.
        const auto v = session.ReceivedFigure(protocol::Command::FirstCounter, "counter");
        const auto m = session.ReceivedFigure(protocol::Command::SecondCounter, "counter");
        out["volumeTotal"] = FigureJson(v ? &*v : nullptr, first);
        out["moneyTotal"] = FigureJson(m ? &*m : nullptr, second);
        out["linkState"] = host.Driver().GetLinkStateOf(host.Channel());
        PrintJson(out);
        return 0;
    }
    std::cout << "dispenser " << d << ", nozzle " << n << ": volume total " << Fixed(first, 1)
              << ", money total " << Fixed(second, 1) << session.LinkNote() << "\n";
    return 0;
}

int SetTotal(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    const int n = ParseNozzle(args.nozzle);
    // Zero is accepted, so the counter can be set back to 0. A value typed with more decimals than
    // the field holds, such as 123.45, is reported together with what was sent.
    const double value = ParseQuantity(args.quantity, "value");
    DriverHost& host = session.Open();
    session.Call("set total",
                 [&](TVM30& driver) { driver.SetTotal(host.Channel(), d, n, value, 0, 0, 0); });
    const auto sent = session.SentFigure(protocol::Command::SetCounter, "counter");
    std::cout << "dispenser " << d << ", nozzle " << n << ": volume total "
              << (sent ? sent->Text() : "?") << " sent"
              << RoundingNote(args.quantity, value, sent, "one decimal, as the field holds")
              << "\n";
    return 0;
}

int Price(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    const int n = ParseNozzle(args.nozzle);
    // The price is stored under the given level; choosing the level a dispenser works with is left
    // to the price-level command.
    const int level = ParseLevel(args.level);
    const double price = ParseQuantity(args.quantity, "price");
    DriverHost& host = session.Open();
    session.Call("set price",
                 [&](TVM30& driver) { driver.SetPrice(host.Channel(), d, n, level, 0, price); });
    const auto sent = session.SentFigure(protocol::Command::Price, "price");
    std::cout << "dispenser " << d << ", nozzle " << n << ", level " << level << ": price "
              << (sent ? sent->Text() : "?") << " sent"
              << RoundingNote(args.quantity, price, sent, "the price scale") << "\n";
    return 0;
}

// Sends no figure that could be rounded, so the output just repeats the level that was parsed.
int PriceLevel(Session& session, const Arguments& args) {
    const int d = ParseDispenser(args.dispenser);
    const int level = ParseLevel(args.level);
    DriverHost& host = session.Open();
    session.Call("select price level",
                 [&](TVM30& driver) { driver.SelectPriceLevel(host.Channel(), d, level); });
    std::cout << "dispenser " << d << ": price level " << level << " selected\n";
    return 0;
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The three local positionals are copied into its rows. Rows that leave out the last
// value get json = false.
const std::vector<DriverCommand>& DriverCommands() {
    const Positional dispenser{"dispenser", "dispenser 1..32", &Arguments::dispenser};
    const Positional nozzle{"nozzle", "nozzle 1..6", &Arguments::nozzle};
    const Positional level{"level", "price level 0 or 1", &Arguments::level};
    static const std::vector<DriverCommand> commands{
        {"info", "identification text, scales and option answers of the driver", {}, Info, true},
        {"open", "set up the channel's line (mode 11, 4800 bit/s)", {}, Open},
        {"state", "state of a dispenser", {dispenser}, State, true},
        {"start", "start (authorise) a dispenser", {dispenser}, Start},
        {"stop", "stop a dispenser and show the state it then reports", {dispenser}, Stop},
        {"preset-volume",
         "preset the next delivery by volume",
         {dispenser, {"litres", "volume in litres (whole litres are sent)", &Arguments::quantity}},
         PresetVolume},
        {"preset-amount",
         "preset the next delivery by money",
         {dispenser, {"amount", "money amount", &Arguments::quantity}},
         PresetAmount},
        {"read", "read the current delivery (volume and money)", {dispenser}, Read, true},
        {"totals", "read both totalizers of a nozzle", {dispenser, nozzle}, Totals, true},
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
    // All subcommands bind their options to this one object, and the callbacks share its
    // ownership, so it outlives this function and is still there when the chosen body runs.
    const auto args = std::make_shared<Arguments>();
    for (const DriverCommand& command : DriverCommands()) {
        CLI::App* sub = app.add_subcommand(command.name, command.help);
        for (const Positional& positional : command.positionals) {
            // Applies the row's member pointer to the shared object, which gives the parser a
            // reference to the string to fill.
            sub->add_option(positional.name, (*args).*positional.field, positional.help)
                ->required();
        }
        if (command.json) {
            sub->add_flag("--json", args->json, "one JSON object instead of text");
        }
        // The function pointer is copied out of the row. The callback merely stores a body and
        // runs nothing, so no driver call is made while the line is still being parsed.
        sub->callback([&session, &chosen, args, run = command.run] {
            chosen = [&session, args, run] { return run(session, *args); };
        });
    }
}

}  // namespace vm30::tool
