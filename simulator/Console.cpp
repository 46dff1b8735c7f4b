#include "simulator/Console.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <sstream>

#include "protocol/DecimalText.h"
#include "simulator/PtyServer.h"

namespace vm30::sim {

namespace {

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

bool ToInt(std::string_view text, int& value) {
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

constexpr const char* kHelp =
    "commands:\n"
    "  show [N]                      state of dispenser N (or of all)\n"
    "  lift N NOZZLE | hang N        nozzle off / back on its hook\n"
    "  close N | error N | open N    out of service / fault / back in service\n"
    "  fault N|line KIND [COUNT [ARG]]  KIND: silent bad-checksum short-reply noise\n"
    "                                slow-reply slow-bytes; COUNT: replies (-1 all);\n"
    "                                ARG: bytes (short-reply, noise) or ms (slow-*)\n"
    "  clear                         remove every fault\n"
    "  drop | restore                the line disappears / comes back\n"
    "  quit\n";

}  // namespace

std::vector<int> ParseDispenserList(std::string_view text) {
    std::vector<int> numbers;
    std::size_t i = 0;
    while (i <= text.size()) {
        const std::size_t comma = std::min(text.find(',', i), text.size());
        const std::string_view part = text.substr(i, comma - i);
        const std::size_t dash = part.find('-');
        int first = 0;
        int last = 0;
        if (dash == std::string_view::npos) {
            if (!ToInt(part, first)) {
                return {};
            }
            last = first;
        } else if (!ToInt(part.substr(0, dash), first) || !ToInt(part.substr(dash + 1), last)) {
            return {};
        }
        if (first < 1 || last > kMaxDispensers || first > last) {
            return {};
        }
        for (int n = first; n <= last; ++n) {
            numbers.push_back(n);
        }
        i = comma + 1;
    }
    return numbers;
}

std::string Describe(const DispenserView& view, const LineConfig& config) {
    const auto& info = protocol::InfoOf(view.state);
    std::ostringstream out;
    char status[8];
    std::snprintf(status, sizeof status, "%02X", view.hostStatus);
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
    out << ", delivery " << protocol::ScaledDecimal(millilitres, 3, 3) << " l "
        << money(view.money);
    if (view.deliveryNozzle != 0) {
        const int priceDecimals = protocol::DecimalsOf(config.priceScale * 10);
        out << " on nozzle " << view.deliveryNozzle << " at "
            << protocol::ScaledDecimal(view.unitPrice, priceDecimals, priceDecimals);
    }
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
    out << ", price level " << view.priceLevel + 1;
    return out.str();
}

namespace {

using Words = std::vector<std::string_view>;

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
        dispensers.SetOutOfService(number, std::nullopt);
    }
    return Describe(*dispensers.View(number), dispensers.Config()) + "\n";
}

// fault N|line KIND [COUNT [ARG]]; the dispenser is checked by the caller.
std::string SetFault(const Words& words, int number, DispenserLine& dispensers) {
    const auto kind = FaultByName(words[2]);
    if (!kind) {
        return "unknown fault kind '" + std::string(words[2]) + "'\n";
    }
    const bool slow = *kind == FaultKind::SlowReply || *kind == FaultKind::SlowBytes;
    Fault fault{*kind, -1, 0, {}};
    if (words.size() >= 4 && !ToInt(words[3], fault.count)) {
        return "fault count must be a number\n";
    }
    int argument = slow ? 500 : 0;  // a slow fault's default delay in ms
    if (words.size() >= 5 && (!ToInt(words[4], argument) || argument < 0)) {
        return "fault argument must be a non-negative number\n";
    }
    if (slow) {
        fault.delay = std::chrono::milliseconds(argument);
    } else {
        fault.bytes = argument;
    }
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
    return server->LineUp() ? "line back on " + server->DevicePath() + "\n"
                            : "line could not be restored\n";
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
    if (IsOneOf(verb, {"drop", "restore"})) {
        return DropOrRestore(verb, server);
    }
    return "unknown command '" + std::string(verb) + "' (try help)\n";
}

}  // namespace vm30::sim
