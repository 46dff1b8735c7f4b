#include "simulator/Console.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "simulator/PtyServer.h"

namespace vm30::sim {

namespace {

std::vector<std::string_view> Words(std::string_view line) {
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

std::string Decimal(std::uint64_t value, std::uint64_t unitsPerOne, int decimals) {
    std::uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) {
        scale *= 10;
    }
    const std::uint64_t scaled = value * scale / unitsPerOne;
    std::string text = std::to_string(scaled / scale);
    if (decimals > 0) {
        std::string fraction = std::to_string(scaled % scale);
        fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
        text += "." + fraction;
    }
    return text;
}

int DecimalsOf(int scale) {
    int decimals = 0;
    for (int s = scale; s > 1; s /= 10) {
        ++decimals;
    }
    return decimals;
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
    const auto& info = InfoOf(view.state);
    std::ostringstream out;
    char status[8];
    std::snprintf(status, sizeof status, "%02X", view.hostStatus);
    out << "dispenser " << view.number << ": " << info.name << " (host code " << int{info.hostCode}
        << ", wire code " << int{info.wireCode} << ", status 0x" << status << ")";
    if (view.nozzleOut != 0) {
        out << ", nozzle " << view.nozzleOut << " out";
    }
    const int moneyDecimals = DecimalsOf(config.amountScale);
    out << ", delivery " << Decimal(view.volume, kVolumeUnitsPerLitre, 3) << " l "
        << Decimal(view.money, static_cast<std::uint64_t>(config.amountScale), moneyDecimals);
    if (view.deliveryNozzle != 0) {
        out << " on nozzle " << view.deliveryNozzle << " at "
            << Decimal(view.unitPrice, static_cast<std::uint64_t>(config.priceScale) * 10U,
                       DecimalsOf(config.priceScale * 10));
    }
    const auto preset = [&](const Preset& p) {
        if (p.kind == PresetKind::Volume) {
            return std::to_string(p.value) + " l";
        }
        return Decimal(p.value, static_cast<std::uint64_t>(config.amountScale), moneyDecimals);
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

std::string RunConsoleCommand(std::string_view line, DispenserLine& dispensers, PtyServer* server) {
    const auto words = Words(line);
    if (words.empty()) {
        return "";
    }
    const std::string_view verb = words[0];
    int number = 0;
    const bool haveNumber = words.size() >= 2 && ToInt(words[1], number);
    const auto needDispenser = [&]() -> std::string {
        if (!haveNumber || !dispensers.Has(number)) {
            return "no such dispenser on the line\n";
        }
        return "";
    };
    if (verb == "help") {
        return kHelp;
    }
    if (verb == "show") {
        std::string text;
        for (int n = 1; n <= kMaxDispensers; ++n) {
            if ((words.size() < 2 || (haveNumber && n == number)) && dispensers.Has(n)) {
                text += Describe(*dispensers.View(n), dispensers.Config()) + "\n";
            }
        }
        return text.empty() ? "no such dispenser on the line\n" : text;
    }
    if (verb == "lift" || verb == "hang" || verb == "close" || verb == "error" || verb == "open") {
        if (auto problem = needDispenser(); !problem.empty()) {
            return problem;
        }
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
    if (verb == "fault") {
        if (words.size() < 3) {
            return "fault needs a dispenser (or 'line') and a kind\n";
        }
        const bool wholeLine = words[1] == "line";
        if (!wholeLine) {
            if (auto problem = needDispenser(); !problem.empty()) {
                return problem;
            }
        }
        const auto kind = FaultByName(words[2]);
        if (!kind) {
            return "unknown fault kind '" + std::string(words[2]) + "'\n";
        }
        Fault fault{*kind, -1, 0, {}};
        int argument = 0;
        if (words.size() >= 4 && !ToInt(words[3], fault.count)) {
            return "fault count must be a number\n";
        }
        if (words.size() >= 5) {
            if (!ToInt(words[4], argument) || argument < 0) {
                return "fault argument must be a non-negative number\n";
            }
            if (*kind == FaultKind::SlowReply || *kind == FaultKind::SlowBytes) {
                fault.delay = std::chrono::milliseconds(argument);
            } else {
                fault.bytes = argument;
            }
        } else if (*kind == FaultKind::SlowReply || *kind == FaultKind::SlowBytes) {
            fault.delay = std::chrono::milliseconds(500);
        }
        if (wholeLine) {
            dispensers.SetLineFault(fault);
        } else {
            dispensers.SetFault(number, fault);
        }
        return "fault " + std::string(NameOf(*kind)) + " set\n";
    }
    if (verb == "clear") {
        dispensers.ClearFaults();
        return "faults cleared\n";
    }
    if (verb == "drop" || verb == "restore") {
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
    return "unknown command '" + std::string(verb) + "' (try help)\n";
}

}  // namespace vm30::sim
