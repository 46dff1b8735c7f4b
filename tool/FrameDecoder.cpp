#include "tool/FrameDecoder.h"

#include <cctype>
#include <cstdio>

#include "simulator/PumpState.h"

namespace vm30::tool {

namespace {

std::string Hex2(std::uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

// The driver's reading: nibbles above 9 count as 10..15.
std::uint64_t Lenient(std::span<const std::uint8_t> bytes) { return sim::DecodeBcdLenient(bytes); }

bool Decimal(std::span<const std::uint8_t> bytes) { return sim::DecodeBcd(bytes).has_value(); }

std::string NotDecimalNote(std::span<const std::uint8_t> bytes) {
    return Decimal(bytes) ? "" : " (holds non-decimal digits)";
}

std::string DispenserText(std::uint8_t address) {
    if (const auto number = sim::DispenserOf(address)) {
        return "dispenser " + std::to_string(*number);
    }
    return "no dispenser (address byte " + Hex2(address) + " is not 1..32 in decimal digits)";
}

std::string LevelText(int level) {
    return "price level " + std::to_string(level) +
           (level == 0 ? " (first price)" : " (second price)");
}

std::string StatusText(std::uint8_t wire) {
    const auto& state = sim::FromWireCode(wire);
    const auto host = static_cast<std::uint8_t>((wire & ~sim::kStateMask) | state.hostCode);
    std::string text = "status " + Hex2(wire) + " on the wire: " + std::string(state.name) +
                       " (wire code " + std::to_string(state.wireCode) + "; the driver reports " +
                       Hex2(host) + ", pump state " + std::to_string(state.hostCode) + ")";
    std::string flags;
    for (const auto& flag : sim::kStatusFlags) {
        if ((wire & flag.bit) != 0) {
            flags += (flags.empty() ? "" : ", ") + std::string(flag.name);
        }
    }
    if ((wire & 0x80U) != 0) {
        flags += (flags.empty() ? "" : ", ") + std::string("bit 7");
    }
    if (!flags.empty()) {
        text += "; flags: " + flags;
    }
    return text;
}

struct Fields {
    std::vector<std::string> lines;
    std::string summary;
};

Fields RequestFields(const sim::CommandInfo& command, std::span<const std::uint8_t> data,
                     const Scales& scales) {
    Fields f;
    const int moneyDecimals = DecimalsOf(scales.amountScale);
    switch (command.command) {
        case sim::Command::MoneyPreset: {
            const auto value = Lenient(data);
            const std::string amount = ScaledDecimal(value, moneyDecimals, moneyDecimals);
            f.lines.push_back("money preset field " + std::to_string(value) + NotDecimalNote(data) +
                              " = amount " + amount + " at amount scale " +
                              std::to_string(scales.amountScale));
            f.summary = "amount " + amount;
            break;
        }
        case sim::Command::VolumePreset: {
            const auto value = Lenient(data);
            f.lines.push_back("volume preset field " + std::to_string(value) +
                              NotDecimalNote(data) + " = " + std::to_string(value) + " litres");
            f.summary = std::to_string(value) + " l";
            break;
        }
        case sim::Command::Price: {
            const auto value = Lenient(data);
            const int decimals = DecimalsOf(scales.priceScale) + 1;
            const std::string price = ScaledDecimal(value, decimals, decimals);
            f.lines.push_back("nozzle " + std::to_string(command.nozzle) + ", " +
                              LevelText(command.level));
            f.lines.push_back("price field " + std::to_string(value) + NotDecimalNote(data) +
                              " = price " + price + " at price scale " +
                              std::to_string(scales.priceScale));
            f.summary = "nozzle " + std::to_string(command.nozzle) + " level " +
                        std::to_string(command.level) + " price " + price;
            break;
        }
        case sim::Command::SetCounter: {
            const auto upper = Lenient(data.subspan(3, 4));
            const std::string value = ScaledDecimal(upper, 1, 1);
            f.lines.push_back("nozzle " + std::to_string(command.nozzle));
            f.lines.push_back(
                "first counter field, upper eight digits " + std::to_string(upper) +
                NotDecimalNote(data) + " = " + value +
                (Lenient(data.subspan(0, 3)) != 0 ? "; lower six digits not zero" : ""));
            f.summary = "nozzle " + std::to_string(command.nozzle) + " first counter " + value;
            break;
        }
        case sim::Command::PriceMode:
            f.lines.push_back("price mode " + Hex2(data[0]));
            break;
        case sim::Command::PriceLevel:
            f.lines.push_back("select " + LevelText(command.level));
            f.summary = LevelText(command.level);
            break;
        case sim::Command::FirstCounter:
        case sim::Command::SecondCounter:
            f.lines.push_back("nozzle " + std::to_string(command.nozzle));
            f.summary = "nozzle " + std::to_string(command.nozzle);
            break;
        default:
            break;
    }
    return f;
}

Fields ReplyFields(const sim::CommandInfo& command, std::span<const std::uint8_t> data,
                   const Scales& scales) {
    Fields f;
    if (data.size() != command.replyData) {
        f.lines.push_back("the driver expects " + std::to_string(command.replyData) +
                          " data bytes in this reply");
        return f;
    }
    switch (command.command) {
        case sim::Command::State:
            f.lines.push_back(StatusText(data[0]));
            f.lines.push_back("data bytes 1-2 (not read by the driver): " +
                              Hex(data.subspan(1, 2)));
            f.summary = std::string(sim::FromWireCode(data[0]).name);
            break;
        case sim::Command::TransactionData: {
            const int moneyDecimals = DecimalsOf(scales.amountScale);
            const auto moneyField = Lenient(data.subspan(0, 6));
            const auto volumeField = Lenient(data.subspan(6, 6));
            const std::string money = ScaledDecimal(moneyField, 5 + moneyDecimals, moneyDecimals);
            const std::string volume = ScaledDecimal(volumeField, 7, 3);
            f.lines.push_back("money field " + std::to_string(moneyField) +
                              NotDecimalNote(data.subspan(0, 6)) + " = " + money +
                              " at amount scale " + std::to_string(scales.amountScale));
            f.lines.push_back("volume field " + std::to_string(volumeField) +
                              NotDecimalNote(data.subspan(6, 6)) + " = " + volume + " litres");
            f.lines.push_back("data bytes 12-14 (not read by the driver): " +
                              Hex(data.subspan(12, 3)));
            f.summary = "volume " + volume + " l, money " + money;
            break;
        }
        case sim::Command::FirstCounter:
        case sim::Command::SecondCounter: {
            const bool first = command.command == sim::Command::FirstCounter;
            const std::size_t from = first ? 3 : 2;
            const auto upper = Lenient(data.subspan(from, 4));
            const std::string value = ScaledDecimal(upper, 1, 1);
            f.lines.push_back(std::string(first ? "first" : "second") + " counter of nozzle " +
                              std::to_string(command.nozzle) + ": the driver reads data bytes " +
                              std::to_string(from) + "-" + std::to_string(from + 3) + " = " +
                              std::to_string(upper) + NotDecimalNote(data.subspan(from, 4)) +
                              ", that is " + value);
            f.summary = "nozzle " + std::to_string(command.nozzle) + " " +
                        (first ? "first" : "second") + " counter " + value;
            break;
        }
        default:
            f.lines.emplace_back("no data: the dispenser acknowledges");
            f.summary = "acknowledged";
            break;
    }
    return f;
}

}  // namespace

int DecimalsOf(int scale) {
    int decimals = 0;
    for (int s = scale; s >= 10; s /= 10) {
        ++decimals;
    }
    return decimals;
}

std::string ScaledDecimal(std::uint64_t value, int decimals, int keep) {
    std::string digits = std::to_string(value);
    if (decimals <= 0) {
        return digits;
    }
    const auto places = static_cast<std::size_t>(decimals);
    if (digits.size() <= places) {
        digits.insert(0, places + 1 - digits.size(), '0');
    }
    std::string text =
        digits.substr(0, digits.size() - places) + "." + digits.substr(digits.size() - places);
    const auto minimum = text.size() - places + static_cast<std::size_t>(keep);
    while (text.size() > minimum && text.back() == '0') {
        text.pop_back();
    }
    if (text.back() == '.') {
        text.pop_back();
    }
    return text;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    char pair[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X ", b);
        text += pair;
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text, std::string& error) {
    std::vector<std::uint8_t> bytes;
    std::string digits;
    std::size_t i = 0;
    const auto flush = [&]() -> bool {
        if (digits.size() % 2 != 0) {
            error = "'" + digits + "' has an odd number of hex digits";
            return false;
        }
        for (std::size_t k = 0; k < digits.size(); k += 2) {
            bytes.push_back(
                static_cast<std::uint8_t>(std::stoul(digits.substr(k, 2), nullptr, 16)));
        }
        digits.clear();
        return true;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == ':' || c == ',' || c == '-' || c == '\t' || c == '\n') {
            if (!flush()) {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            digits.empty()) {
            i += 2;
            continue;
        }
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            error = std::string("'") + c + "' is not a hex digit";
            return std::nullopt;
        }
        digits += c;
        ++i;
    }
    if (!flush()) {
        return std::nullopt;
    }
    if (bytes.empty()) {
        error = "no bytes given";
        return std::nullopt;
    }
    return bytes;
}

Explanation ExplainFrame(std::span<const std::uint8_t> frame, const Scales& scales,
                         const sim::CommandInfo* replyTo) {
    Explanation e;
    std::size_t start = 0;
    while (start < frame.size() && frame[start] != sim::kStartByte) {
        ++start;
    }
    if (start == frame.size()) {
        e.lines.emplace_back("no start byte 0xAA: not a frame");
        e.summary = "no start byte";
        return e;
    }
    if (start > 0) {
        e.lines.push_back(std::to_string(start) + " noise byte" + (start > 1 ? "s" : "") +
                          " before the start byte");
    }
    const auto body = frame.subspan(start);
    if (body.size() < sim::kFrameOverhead) {
        e.lines.push_back("too short for a frame: " + std::to_string(body.size()) +
                          " bytes from the start byte, a frame has at least 5");
        e.summary = "too short (" + std::to_string(body.size()) + " bytes)";
        return e;
    }
    const std::size_t length = body[3];
    const std::size_t expected = length + sim::kFrameOverhead;
    const auto address = body[1];
    const auto code = body[2];

    // Direction: the reply flag, else the data length the code takes.
    const sim::CommandInfo* command = nullptr;
    bool reply = false;
    if (replyTo != nullptr) {
        command = replyTo;
        reply = true;
    } else if ((code & sim::kReplyFlag) != 0 && sim::FindCommand(code & 0x7FU) != nullptr) {
        command = sim::FindCommand(code & 0x7FU);
        reply = true;
    } else if (const auto* known = sim::FindCommand(code)) {
        command = known;
        reply = length != known->requestData && length == known->replyData;
    }

    const std::string name =
        command != nullptr ? std::string(command->name) + " (code " + Hex2(command->code) + ")"
                           : "unknown command code " + Hex2(code);
    if (reply) {
        e.lines.push_back("reply from " + DispenserText(address) + " to the " + name);
    } else {
        e.lines.push_back("request to " + DispenserText(address) + ": " + name);
    }
    e.lines.push_back("data length " + std::to_string(length) + ", frame of " +
                      std::to_string(expected) + " bytes");

    bool lengthOk = true;
    if (body.size() < expected) {
        e.lines.push_back("frame cut short: " + std::to_string(body.size()) + " of " +
                          std::to_string(expected) + " bytes");
        lengthOk = false;
    } else if (body.size() > expected) {
        e.lines.push_back(std::to_string(body.size() - expected) +
                          " byte(s) after the checksum, not part of the frame");
    }
    if (lengthOk) {
        const auto whole = body.subspan(0, expected);
        e.checksumHolds = sim::ChecksumHolds(whole);
        const auto given = whole[expected - 1];
        const auto wanted = sim::Checksum(whole.subspan(1, expected - 2));
        e.lines.push_back("checksum " + Hex2(given) +
                          (e.checksumHolds ? ": holds" : ": wrong, should be " + Hex2(wanted)));
        e.wellFormed = e.checksumHolds;
        const auto data = whole.subspan(4, length);
        if (command != nullptr) {
            if (!reply && length != command->requestData) {
                e.lines.push_back("this command takes " + std::to_string(command->requestData) +
                                  " data bytes");
            } else {
                Fields fields = reply ? ReplyFields(*command, data, scales)
                                      : RequestFields(*command, data, scales);
                e.lines.insert(e.lines.end(), fields.lines.begin(), fields.lines.end());
                e.summary = fields.summary;
            }
        }
    }
    std::string head;
    if (command != nullptr) {
        head = reply ? "reply from " + DispenserText(address) + " to " + std::string(command->name)
                     : std::string(command->name) + " to " + DispenserText(address);
    } else {
        head = "unknown code " + Hex2(code) + " " + DispenserText(address);
    }
    if (!e.summary.empty()) {
        head += ": " + e.summary;
    }
    if (!lengthOk) {
        head += " [cut short]";
    } else if (!e.checksumHolds) {
        head += " [bad checksum]";
    }
    e.summary = head;
    return e;
}

}  // namespace vm30::tool
