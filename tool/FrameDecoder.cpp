// A protocol frame explained in words, for `decode` and `--trace`.
#include "tool/FrameDecoder.h"

#include <cstdio>

#include "link/FrameLayout.h"
#include "protocol/DecimalText.h"
#include "protocol/Hex.h"
#include "protocol/PackedDecimal.h"
#include "protocol/PumpStates.h"

namespace vm30::tool {

namespace {

using protocol::Command;
using protocol::CommandInfo;
using protocol::DecimalsOf;
using protocol::Hex;
using protocol::ScaledDecimal;

// The text needs five bytes with its terminator, so the buffer has room to spare.
std::string Hex2(std::uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

// The driver's reading: nibbles above 9 count as 10..15.
std::uint64_t Lenient(std::span<const std::uint8_t> bytes) {
    return protocol::DecodeBcdLenient(bytes);
}

bool AllDigitsDecimal(std::span<const std::uint8_t> bytes) {
    return protocol::DecodeBcd(bytes).has_value();
}

// The number printed beside this note comes from the lenient reading, where 0x1A gives 1 * 10 + 10
// = 20, just as 0x20 does. The note is what tells the two apart.
std::string NotDecimalNote(std::span<const std::uint8_t> bytes) {
    return AllDigitsDecimal(bytes) ? "" : " (holds non-decimal digits)";
}

std::string DispenserText(std::uint8_t address) {
    if (const auto number = protocol::DispenserOf(address)) {
        return "dispenser " + std::to_string(*number);
    }
    return "no dispenser (address byte " + Hex2(address) + " is not 1..32 in decimal digits)";
}

std::string LevelText(int level) {
    return "price level " + std::to_string(level) +
           (level == 0 ? " (first price)" : " (second price)");
}

// What a field reader hands back to ExplainWhole. An empty summary is allowed: the frame's summary
// then ends after command and dispenser.
struct Fields {
    std::vector<std::string> lines;
    std::string summary;
    std::vector<Figure> figures;
    std::optional<std::uint8_t> wireStatus;
};

Fields PriceRequest(const CommandInfo& command, std::span<const std::uint8_t> data,
                    const Scales& scales) {
    Fields f;
    const auto value = Lenient(data);
    // The field has one decimal more than the price scale. With a scale of one decimal, field 1234
    // has two and means 12.34.
    const int decimals = DecimalsOf(scales.priceScale) + 1;
    const std::string price = ScaledDecimal(value, decimals, decimals);
    f.lines.push_back("nozzle " + std::to_string(command.nozzle) + ", " + LevelText(command.level));
    f.lines.push_back("price field " + std::to_string(value) + NotDecimalNote(data) + " = price " +
                      price + " at price scale " + std::to_string(scales.priceScale));
    f.summary = "nozzle " + std::to_string(command.nozzle) + " level " +
                std::to_string(command.level) + " price " + price;
    f.figures.push_back({"price", value, decimals});
    return f;
}

Fields CounterSetRequest(const CommandInfo& command, std::span<const std::uint8_t> data) {
    Fields f;
    // Data bytes 3-6 are the upper eight digits, two to a byte, and bytes 0-2 the lower six. Only
    // the upper part makes the value, with one decimal: 12345678 is 1234567.8.
    const auto upper = Lenient(data.subspan(3, 4));
    const std::string value = ScaledDecimal(upper, 1, 1);
    f.lines.push_back("nozzle " + std::to_string(command.nozzle));
    f.lines.push_back("first counter field, upper eight digits " + std::to_string(upper) +
                      NotDecimalNote(data) + " = " + value +
                      (Lenient(data.subspan(0, 3)) != 0 ? "; lower six digits not zero" : ""));
    f.summary = "nozzle " + std::to_string(command.nozzle) + " first counter " + value;
    f.figures.push_back({"counter", upper, 1});
    return f;
}

// Needs 15 data bytes: six of money, six of volume and three that are only shown in hex.
// ReplyFields has compared the size with the command table before calling this.
Fields TransactionReply(std::span<const std::uint8_t> data, const Scales& scales) {
    Fields f;
    const int moneyDecimals = DecimalsOf(scales.amountScale);
    const auto moneyField = Lenient(data.subspan(0, 6));
    const auto volumeField = Lenient(data.subspan(6, 6));
    // Money has five decimals beyond those of the amount scale. With a scale of two decimals that
    // makes seven, so field 123450000 is 12.345.
    const std::string money = ScaledDecimal(moneyField, 5 + moneyDecimals, moneyDecimals);
    // Volume has seven decimals whatever the scales are: field 25000000 is 2.5 litres.
    const std::string volume = ScaledDecimal(volumeField, 7, 3);
    f.lines.push_back("money field " + std::to_string(moneyField) +
                      NotDecimalNote(data.subspan(0, 6)) + " = " + money + " at amount scale " +
                      std::to_string(scales.amountScale));
    f.lines.push_back("volume field " + std::to_string(volumeField) +
                      NotDecimalNote(data.subspan(6, 6)) + " = " + volume + " litres");
    f.lines.push_back("data bytes 12-14 (not read by the driver): " + Hex(data.subspan(12, 3)));
    f.summary = "volume " + volume + " l, money " + money;
    f.figures.push_back({"volume", volumeField, 7});
    f.figures.push_back({"money", moneyField, 5 + moneyDecimals});
    return f;
}

Fields CounterReply(const CommandInfo& command, std::span<const std::uint8_t> data) {
    Fields f;
    const bool first = command.command == Command::FirstCounter;
    // The two counter replies place their upper digits differently: the first counter's are in
    // bytes 3-6, the second's in bytes 2-5. Swapping the offsets would still give a plausible but
    // wrong number.
    const std::size_t from = first ? 3 : 2;
    const auto upper = Lenient(data.subspan(from, 4));
    const std::string value = ScaledDecimal(upper, 1, 1);
    f.lines.push_back(std::string(first ? "first" : "second") + " counter of nozzle " +
                      std::to_string(command.nozzle) + ": the driver reads data bytes " +
                      std::to_string(from) + "-" + std::to_string(from + 3) + " = " +
                      std::to_string(upper) + NotDecimalNote(data.subspan(from, 4)) + ", that is " +
                      value);
    f.summary = "nozzle " + std::to_string(command.nozzle) + " " + (first ? "first" : "second") +
                " counter " + value;
    f.figures.push_back({"counter", upper, 1});
    return f;
}

// Relies on ExplainWhole having matched the data size to command.requestData, since data[0] and
// the subspans further down are not checked again.
Fields RequestFields(const CommandInfo& command, std::span<const std::uint8_t> data,
                     const Scales& scales) {
    Fields f;
    const int moneyDecimals = DecimalsOf(scales.amountScale);
    switch (command.command) {
        case Command::MoneyPreset: {
            const auto value = Lenient(data);
            // A preset has just the decimals of the amount scale, without the five extra ones of
            // the transaction reply. With two decimals, field 5000 is amount 50.00.
            const std::string amount = ScaledDecimal(value, moneyDecimals, moneyDecimals);
            f.lines.push_back("money preset field " + std::to_string(value) + NotDecimalNote(data) +
                              " = amount " + amount + " at amount scale " +
                              std::to_string(scales.amountScale));
            f.summary = "amount " + amount;
            f.figures.push_back({"money", value, moneyDecimals});
            break;
        }
        case Command::VolumePreset: {
            const auto value = Lenient(data);
            f.lines.push_back("volume preset field " + std::to_string(value) +
                              NotDecimalNote(data) + " = " + std::to_string(value) + " litres");
            f.summary = std::to_string(value) + " l";
            // Volume presets are whole litres, hence no decimals, while the volume in a
            // transaction reply has seven.
            f.figures.push_back({"volume", value, 0});
            break;
        }
        case Command::Price:
            return PriceRequest(command, data, scales);
        case Command::SetCounter:
            return CounterSetRequest(command, data);
        case Command::PriceMode:
            f.lines.push_back("price mode " + Hex2(data[0]));
            break;
        case Command::PriceLevel:
            f.lines.push_back("select " + LevelText(command.level));
            f.summary = LevelText(command.level);
            break;
        case Command::FirstCounter:
        case Command::SecondCounter:
            f.lines.push_back("nozzle " + std::to_string(command.nozzle));
            f.summary = "nozzle " + std::to_string(command.nozzle);
            break;
        // A command without fields to explain returns empty Fields, so its summary is just the
        // command and the dispenser.
        default:
            break;
    }
    return f;
}

Fields ReplyFields(const CommandInfo& command, std::span<const std::uint8_t> data,
                   const Scales& scales) {
    Fields f;
    // Guards the fixed offsets used below. On a mismatch the reply gets this one line and no field
    // summary, figures or status.
    if (data.size() != command.replyData) {
        f.lines.push_back("the driver expects " + std::to_string(command.replyData) +
                          " data bytes in this reply");
        return f;
    }
    switch (command.command) {
        case Command::State:
            f.lines.push_back(protocol::StatusText(data[0], protocol::StatusSide::Wire));
            f.lines.push_back("data bytes 1-2 (not read by the driver): " +
                              Hex(data.subspan(1, 2)));
            // This byte is a wire code. Host codes have a lookup of their own, FromHostCode, and
            // the two must not be mixed.
            f.summary = std::string(protocol::FromWireCode(data[0]).name);
            f.wireStatus = data[0];
            break;
        case Command::TransactionData:
            return TransactionReply(data, scales);
        case Command::FirstCounter:
        case Command::SecondCounter:
            return CounterReply(command, data);
        default:
            f.lines.emplace_back("no data: the dispenser acknowledges");
            f.summary = "acknowledged";
            break;
    }
    return f;
}

// The command a frame carries and whether it is a reply: the reply flag
// tells, else the data length the code takes.
struct Reading {
    const CommandInfo* command = nullptr;
    bool reply = false;
};

// Settles command and direction in order of certainty: the caller's knowledge, then the reply flag
// with a known code, then the data length. A flagged code whose plain form is unknown still gets
// the last lookup, with the flag left in.
Reading ReadHeader(std::uint8_t code, std::size_t length, const CommandInfo* replyTo) {
    // The frame's own code byte is not consulted here, so a reply is explained as the answer to
    // the command the caller names.
    if (replyTo != nullptr) {
        return {replyTo, true};
    }
    const auto plain = static_cast<std::uint8_t>(code & ~protocol::kReplyFlag);
    if ((code & protocol::kReplyFlag) != 0 && protocol::FindCommand(plain) != nullptr) {
        return {protocol::FindCommand(plain), true};
    }
    if (const auto* known = protocol::FindCommand(code)) {
        // A length that fits both directions counts as a request, and so does one that fits
        // neither. ExplainWhole then reports how many data bytes the command takes.
        return {known, length != known->requestData && length == known->replyData};
    }
    return {};
}

// Checksum and fields of a frame that is all there (`whole` ends at its
// checksum).
void ExplainWhole(std::span<const std::uint8_t> whole, const Reading& reading, const Scales& scales,
                  Explanation& e) {
    e.checksumHolds = protocol::ChecksumHolds(whole);
    // The sum leaves out the start byte and the checksum itself. In the smallest frame of five
    // bytes it covers bytes 1 to 3.
    const auto wanted = frame::Checksum(whole.data() + 1, whole.size() - 2);
    e.lines.push_back("checksum " + Hex2(whole.back()) +
                      (e.checksumHolds ? ": holds" : ": wrong, should be " + Hex2(wanted)));
    // ExplainFrame has already found the start byte and enough bytes for the length, so the
    // checksum is the last condition.
    e.wellFormed = e.checksumHolds;
    if (reading.command == nullptr) {
        return;
    }
    const auto& command = *reading.command;
    // Stays inside the frame because the caller cut `whole` to the size that this same length byte
    // gives.
    const auto data = whole.subspan(frame::kReplyData, whole[frame::kReplyDataLength]);
    // Only requests are checked here; ReplyFields makes the same check for replies with its own
    // message.
    if (!reading.reply && data.size() != command.requestData) {
        e.lines.push_back("this command takes " + std::to_string(command.requestData) +
                          " data bytes");
        return;
    }
    // Fields are read even when the checksum is wrong, so that a damaged frame can still be
    // explained. A caller that uses the figures as values has to look at checksumHolds too.
    Fields fields =
        reading.reply ? ReplyFields(command, data, scales) : RequestFields(command, data, scales);
    e.lines.insert(e.lines.end(), fields.lines.begin(), fields.lines.end());
    e.summary = fields.summary;
    e.figures = fields.figures;
    e.wireStatus = fields.wireStatus;
}

// Expects e.summary to hold the field text alone. ExplainFrame afterwards overwrites it with the
// result, so a second call would repeat the head.
std::string Summary(const Reading& reading, std::uint8_t address, std::uint8_t code,
                    const Explanation& e, bool whole) {
    std::string head;
    if (reading.command == nullptr) {
        head = "unknown code " + Hex2(code) + " " + DispenserText(address);
    } else if (reading.reply) {
        head = "reply from " + DispenserText(address) + " to " + std::string(reading.command->name);
    } else {
        head = std::string(reading.command->name) + " to " + DispenserText(address);
    }
    if (!e.summary.empty()) {
        head += ": " + e.summary;
    }
    // Tested before the checksum: a frame cut short never had its checksum examined, and
    // checksumHolds is false there only by default.
    if (!whole) {
        head += " [cut short]";
    } else if (!e.checksumHolds) {
        head += " [bad checksum]";
    }
    return head;
}

}  // namespace

double Figure::Scaled() const {
    // One division by an exact power of ten: the nearest double to the
    // decimal, as a typed number is read.
    double unit = 1.0;
    for (int i = 0; i < decimals; ++i) {
        unit *= 10.0;
    }
    // The fields read here have at most twelve digits and fit a double exactly, as do the powers
    // of ten used, so the division is the only rounding. Raw 1234 with two decimals gives 1234 /
    // 100 = 12.34.
    return static_cast<double>(raw) / unit;
}

std::string Figure::Text() const { return ScaledDecimal(raw, decimals, decimals); }

// The pointer goes into the explanation's own vector, so it must not outlive that object or a
// change to its figures. Null means the frame carried no such figure.
const Figure* FindFigure(const Explanation& explanation, const std::string& name) {
    for (const auto& figure : explanation.figures) {
        if (figure.name == name) {
            return &figure;
        }
    }
    return nullptr;
}

Explanation ExplainFrame(std::span<const std::uint8_t> frame, const Scales& scales,
                         const CommandInfo* replyTo) {
    Explanation e;
    std::size_t start = 0;
    while (start < frame.size() && frame[start] != frame::kStartByte) {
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
    // Ensures that the address, code and length bytes exist before they are read below.
    if (body.size() < protocol::FrameSize(0)) {
        e.lines.push_back("too short for a frame: " + std::to_string(body.size()) +
                          " bytes from the start byte, a frame has at least 5");
        e.summary = "too short (" + std::to_string(body.size()) + " bytes)";
        return e;
    }
    const std::size_t length = body[frame::kReplyDataLength];
    const std::size_t expected = protocol::FrameSize(length);
    const auto address = body[frame::kReplyAddress];
    const auto code = body[frame::kReplyCommand];
    // Done before the frame is known to be complete, so that one cut short is still named with its
    // command and dispenser.
    const Reading reading = ReadHeader(code, length, replyTo);
    e.command = reading.command;
    e.reply = reading.reply;
    // An address that is no valid dispenser leaves e.dispenser empty; the text lines show the raw
    // byte instead.
    if (const auto number = protocol::DispenserOf(address)) {
        e.dispenser = *number;
    }

    const std::string name =
        reading.command != nullptr
            ? std::string(reading.command->name) + " (code " + Hex2(reading.command->code) + ")"
            : "unknown command code " + Hex2(code);
    e.lines.push_back(reading.reply ? "reply from " + DispenserText(address) + " to the " + name
                                    : "request to " + DispenserText(address) + ": " + name);
    e.lines.push_back("data length " + std::to_string(length) + ", frame of " +
                      std::to_string(expected) + " bytes");
    const bool whole = body.size() >= expected;
    // A cut frame gets no field reading at all: its figures stay empty and wellFormed stays false.
    if (!whole) {
        e.lines.push_back("frame cut short: " + std::to_string(body.size()) + " of " +
                          std::to_string(expected) + " bytes");
    } else {
        if (body.size() > expected) {
            e.lines.push_back(std::to_string(body.size() - expected) +
                              " byte(s) after the checksum, not part of the frame");
        }
        // Trailing bytes are cut off because ExplainWhole takes the last byte it is given as the
        // checksum.
        ExplainWhole(body.subspan(0, expected), reading, scales, e);
    }
    // Has to come last, as it builds on the field summary and checksum result that ExplainWhole
    // leaves in e.
    e.summary = Summary(reading, address, code, e, whole);
    return e;
}

}  // namespace vm30::tool
