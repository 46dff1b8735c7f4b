// The simulator console's one-line commands on dispensers and line.
#include "simulator/Console.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <sstream>

#include "link/FrameLayout.h"
#include "protocol/DecimalText.h"
#include "simulator/AdapterConsole.h"
#include "simulator/PtyServer.h"

namespace vm30::sim {

namespace {

// The words are views into the line, so they are valid only as long as its text is. A carriage
// return separates words like a blank, which lets lines ending in CR LF work although ConsoleInput
// cuts at the line feed alone.
std::vector<std::string_view> SplitWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// True only when the whole text is one number: '-1' passes; '', '+1' and '7x' do not. On '7x'
// value has already become 7, so callers must not use it after false.
bool ToInt(std::string_view text, int& value) {
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

constexpr const char* kHelp =
    "commands:\n"
    "  show [N]                      state of dispenser N (or of all)\n"
    "  lift N NOZZLE | hang N        nozzle 1..6 off / back on its hook\n"
    "  close N | error N | open N    out of service / fault / back in service\n"
    "  fault N|line KIND [COUNT [ARG]]  KIND: silent bad-checksum short-reply noise\n"
    "                                slow-reply slow-bytes noise-aa foreign-address;\n"
    "                                COUNT: replies, -1 until cleared (the default), at\n"
    "                                most 1000000; ARG: bytes (short-reply 1..20, noise\n"
    "                                and noise-aa 1..64), ms (slow-*, 0..60000) or the\n"
    "                                dispenser the reply claims (foreign-address, 0:\n"
    "                                address 00)\n"
    "  adapter [echo on|off | latency-timer MS]  the converter to the computer\n"
    "  ack [flagged|copy]            how commands without reply data are answered\n"
    "  clear                         remove every fault\n"
    "  drop | restore                the line disappears / comes back\n"
    "  quit\n";

}  // namespace

// Returns the lines completed by these bytes and keeps the rest: 'sh' returns nothing, then
// 'ow\nqu' returns 'show' and leaves 'qu' pending. A line over the limit is reported once, as soon
// as it passes the limit, without waiting for its end.
std::vector<ConsoleInput::Line> ConsoleInput::Feed(std::string_view bytes) {
    std::vector<Line> lines;
    std::size_t from = 0;
    while (from < bytes.size()) {
        const std::size_t newline = bytes.find('\n', from);
        const std::size_t end = newline == std::string_view::npos ? bytes.size() : newline;
        if (!dropping_) {
            // Checked before appending, so pending_ never grows past kMaxConsoleLine however long
            // the sender goes without a line feed. A line of exactly that length is still
            // accepted.
            if (pending_.size() + (end - from) > kMaxConsoleLine) {
                pending_.clear();
                pending_.shrink_to_fit();
                dropping_ = true;
                lines.push_back({"", true});
            } else {
                pending_.append(bytes.substr(from, end - from));
            }
        }
        if (newline == std::string_view::npos) {
            break;
        }
        // A line being dropped was reported when it passed the limit; its line feed only ends the
        // dropping, so the next line is read normally.
        if (!dropping_) {
            lines.push_back({std::move(pending_), false});
        }
        // A moved-from string has no specified content, so it is cleared before the next line is
        // collected in it.
        pending_.clear();
        dropping_ = false;
        from = newline + 1;
    }
    return lines;
}

std::string LineTooLong() {
    return "console line longer than " + std::to_string(kMaxConsoleLine) +
           " characters: refused, up to its end\n";
}

std::string Describe(const DispenserView& view, const LineConfig& config) {
    const auto& info = protocol::InfoOf(view.state);
    std::ostringstream out;
    char status[8];
    std::snprintf(status, sizeof status, "%02X", view.hostStatus);
    // int{} makes the codes print as numbers; a std::uint8_t would go into the stream as a
    // character.
    out << "dispenser " << view.number << ": " << info.name << " (host code " << int{info.hostCode}
        << ", wire code " << int{info.wireCode} << ", status 0x" << status << ")";
    if (view.nozzleOut != 0) {
        out << ", nozzle " << view.nozzleOut << " out";
    }
    const int moneyDecimals = protocol::DecimalsOf(config.amountScale);
    const auto money = [&](std::uint64_t value) {
        return protocol::ScaledDecimal(value, moneyDecimals, moneyDecimals);
    };
    // Millilitres: the volume cut, not rounded, to three decimals.
    const auto millilitres = view.volume / static_cast<std::uint64_t>(kVolumeUnitsPerLitre / 1000);
    // At 1e-7 litre a unit, a volume of 123456789 becomes 12345 millilitres, shown as 12.345
    // litres.
    out << ", delivery " << protocol::ScaledDecimal(millilitres, 3, 3) << " l "
        << money(view.money);
    if (view.deliveryNozzle != 0) {
        const int priceDecimals = protocol::DecimalsOf(config.priceScale * 10);
        out << " on nozzle " << view.deliveryNozzle << " at "
            << protocol::ScaledDecimal(view.unitPrice, priceDecimals, priceDecimals);
    }
    // A volume preset is already in litres and is printed unscaled, unlike the delivered volume; a
    // money preset is in the same units as the delivery's money.
    const auto preset = [&](const Preset& p) {
        if (p.kind == PresetKind::Volume) {
            return std::to_string(p.value) + " l";
        }
        return money(p.value);
    };
    if (view.active.kind != PresetKind::None) {
        out << ", preset " << preset(view.active);
    }
    if (view.pending.kind != PresetKind::None) {
        out << ", next preset " << preset(view.pending);
    }
    out << ", price level " << view.priceLevel;  // numbered as the driver does, from 0
    return out.str();
}

namespace {

using Words = std::vector<std::string_view>;

// Without a number it describes every dispenser on the line. With one, the same loop picks it out,
// so a number out of range or not on the line matches nothing and ends in the message below. Has
// must come before View, whose result is dereferenced unchecked.
std::string Show(const Words& words, DispenserLine& dispensers) {
    int number = 0;
    const bool one = words.size() >= 2;
    if (one && !ToInt(words[1], number)) {
        return "no such dispenser on the line\n";
    }
    std::string text;
    for (int n = 1; n <= kMaxDispensers; ++n) {
        if ((!one || n == number) && dispensers.Has(n)) {
            text += Describe(*dispensers.View(n), dispensers.Config()) + "\n";
        }
    }
    return text.empty() ? "no such dispenser on the line\n" : text;
}

// lift, hang, close, error, open: what happens at the dispenser itself.
std::string AtDispenser(const Words& words, int number, DispenserLine& dispensers) {
    // The number must be one the line has: the caller checks it, and the view at the end is
    // dereferenced without a test.
    const std::string_view verb = words[0];
    if (verb == "lift") {
        int nozzle = 0;
        if (words.size() < 3 || !ToInt(words[2], nozzle) || nozzle < 1 || nozzle > kNozzles) {
            return "lift needs a nozzle 1..6\n";
        }
        dispensers.LiftNozzle(number, nozzle);
    } else if (verb == "hang") {
        dispensers.HangUp(number);
    } else if (verb == "close") {
        dispensers.SetOutOfService(number, PumpState::Closed);
    } else if (verb == "error") {
        dispensers.SetOutOfService(number, PumpState::Error);
    } else {
        // Reached for 'open', the one verb left of those the caller passes. A verb added to the
        // caller's list without a branch here would put the dispenser back in service.
        dispensers.SetOutOfService(number, std::nullopt);
    }
    // Read after the action, so the answer shows the state it led to.
    return Describe(*dispensers.View(number), dispensers.Config()) + "\n";
}

// What a fault kind's ARG means and the values it may take.
struct FaultArgument {
    const char* unit;  // "": the kind takes no argument
    int least;
    int most;
    int byDefault;
};

// SetFault takes the default when ARG is left out, and an empty unit tells it to refuse an ARG. A
// new fault kind falls into the default case and takes none until it gets a case here.
FaultArgument ArgumentOf(FaultKind kind) {
    switch (kind) {
        case FaultKind::ShortReply:  // at most the longest reply, withheld whole
            return {"bytes", 1, frame::lengths::kTransactionReply, 1};
        case FaultKind::NoiseBeforeStart:
            return {"bytes", 1, kMaxNoiseBytes, 3};
        case FaultKind::NoiseWithStartBytes:
            return {"bytes", 1, kMaxNoiseBytes, 2};
        case FaultKind::SlowReply:
        case FaultKind::SlowBytes:
            return {"ms", 0, kMaxFaultDelayMs, 500};
        case FaultKind::ForeignAddress:  // 0: the address byte 00
            return {"(the dispenser the reply claims)", 0, kMaxDispensers, 0};
        default:
            return {"", 0, 0, 0};
    }
}

// fault N|line KIND [COUNT [ARG]]; the dispenser is checked by the caller.
std::string SetFault(const Words& words, int number, DispenserLine& dispensers) {
    // The caller has made sure of at least three words.
    const auto kind = FaultByName(words[2]);
    if (!kind) {
        return "unknown fault kind '" + std::string(words[2]) + "'\n";
    }
    Fault fault{*kind, -1, 0, {}};
    // ToInt writes straight into the fault, which is still local, so a refused count changes
    // nothing on the line. Zero is refused; without a COUNT the -1 set above stays.
    if (words.size() >= 4 && (!ToInt(words[3], fault.count) || fault.count == 0 ||
                              fault.count < -1 || fault.count > kMaxFaultCount)) {
        return "fault count must be -1 (until cleared) or 1.." + std::to_string(kMaxFaultCount) +
               "\n";
    }
    const FaultArgument range = ArgumentOf(*kind);
    int argument = range.byDefault;
    // ARG can only follow a COUNT, so an unlimited fault with an argument spells out the -1:
    // 'fault 3 noise -1 10' sends 10 noise bytes before each reply until cleared, while 'fault 3
    // noise 5' affects five replies with the default 3 bytes.
    if (words.size() >= 5) {
        if (range.unit[0] == '\0') {
            return "fault " + std::string(NameOf(*kind)) + " takes no argument\n";
        }
        if (!ToInt(words[4], argument) || argument < range.least || argument > range.most) {
            return "fault " + std::string(NameOf(*kind)) + " argument must be " +
                   std::to_string(range.least) + ".." + std::to_string(range.most) + " " +
                   range.unit + "\n";
        }
    }
    // The one argument goes into the field its kind uses: 'fault line slow-reply 2 250' sets a
    // delay of 250 ms for two replies. A kind without an argument gets bytes 0.
    const bool slow = *kind == FaultKind::SlowReply || *kind == FaultKind::SlowBytes;
    if (slow) {
        fault.delay = std::chrono::milliseconds(argument);
    } else if (*kind == FaultKind::ForeignAddress) {
        fault.replyFrom = argument;
    } else {
        fault.bytes = argument;
    }
    // For 'line' the number is not a dispenser's and must not be used.
    if (words[1] == "line") {
        dispensers.SetLineFault(fault);
    } else {
        dispensers.SetFault(number, fault);
    }
    return "fault " + std::string(NameOf(*kind)) + " set\n";
}

std::string DropOrRestore(std::string_view verb, PtyServer* server) {
    if (server == nullptr) {
        return "no pseudo-terminal to drop or restore\n";
    }
    if (verb == "drop") {
        server->DropLine();
        return "line dropped\n";
    }
    server->RestoreLine();
    // Success is read back from the server, and the path is asked for only now, because the
    // restored line may have a new one.
    return server->LineUp() ? "line back on " + server->DevicePath() + "\n"
                            : "line could not be restored\n";
}

// ack [flagged|copy]: shows or sets how replies without data look.
std::string AckCommand(const Words& words, DispenserLine& dispensers) {
    if (words.size() == 2) {
        const auto style = protocol::AckStyleByName(words[1]);
        if (!style) {
            return "ack needs 'flagged' or 'copy'\n";
        }
        dispensers.SetAck(*style);
    } else if (words.size() > 2) {
        return "ack needs 'flagged' or 'copy'\n";
    }
    return "ack: " + std::string(protocol::NameOf(dispensers.Ack())) + "\n";
}

bool IsOneOf(std::string_view verb, std::initializer_list<std::string_view> verbs) {
    return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

}  // namespace

std::string RunConsoleCommand(std::string_view line, DispenserLine& dispensers, PtyServer* server) {
    const auto words = SplitWords(line);
    if (words.empty()) {
        return "";
    }
    const std::string_view verb = words[0];
    int number = 0;
    const bool onDispenser = words.size() >= 2 && ToInt(words[1], number) && dispensers.Has(number);
    if (verb == "help") {
        return kHelp;
    }
    if (verb == "show") {
        return Show(words, dispensers);
    }
    if (IsOneOf(verb, {"lift", "hang", "close", "error", "open"})) {
        return onDispenser ? AtDispenser(words, number, dispensers)
                           : "no such dispenser on the line\n";
    }
    if (verb == "fault") {
        if (words.size() < 3) {
            return "fault needs a dispenser (or 'line') and a kind\n";
        }
        return words[1] == "line" || onDispenser ? SetFault(words, number, dispensers)
                                                 : "no such dispenser on the line\n";
    }
    if (verb == "clear") {
        dispensers.ClearFaults();
        return "faults cleared\n";
    }
    if (verb == "adapter") {
        return AdapterCommand(words, server);
    }
    if (verb == "ack") {
        return AckCommand(words, dispensers);
    }
    if (IsOneOf(verb, {"drop", "restore"})) {
        return DropOrRestore(verb, server);
    }
    return "unknown command '" + std::string(verb) + "' (try help)\n";
}

}  // namespace vm30::sim
