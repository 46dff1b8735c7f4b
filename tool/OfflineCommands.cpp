// The commands that need no driver and no line: decode and ports.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "driver/Configuration.h"
#include "protocol/Hex.h"
#include "protocol/PumpStates.h"
#include "tool/Commands.h"
#include "tool/FrameDecoder.h"
#include "tool/JsonOutput.h"
#include "tool/Ports.h"

namespace vm30::tool {

namespace {

// Keys whose value is unknown are written as null, except "state", which is left out when the
// frame carries no wire status. An unrecognised command makes both "command" and "code" null.
Json DecodeJson(const std::vector<std::uint8_t>& bytes, const Explanation& e) {
    Json out;
    out["bytes"] = protocol::Hex(bytes);
    out["wellFormed"] = e.wellFormed;
    out["checksumHolds"] = e.checksumHolds;
    // Both arms are wrapped in Json because the conditional operator needs one common type for a
    // value and a null.
    out["command"] = e.command != nullptr ? Json(e.command->name) : Json(nullptr);
    out["code"] = e.command != nullptr ? Json(e.command->code) : Json(nullptr);
    out["reply"] = e.reply;
    out["dispenser"] = e.dispenser ? Json(*e.dispenser) : Json(nullptr);
    Json figures = Json::array();
    for (const auto& figure : e.figures) {
        // Each inner pair begins with a string, so the library builds an object from the list and
        // not an array of arrays.
        figures.push_back(
            {{"name", figure.name}, {"raw", figure.raw}, {"scaled", figure.Scaled()}});
    }
    out["figures"] = figures;
    if (e.wireStatus) {
        const auto& info = protocol::FromWireCode(*e.wireStatus);
        out["state"] = {{"wireCode", info.wireCode},
                        {"code", info.hostCode},
                        {"name", info.name},
                        {"statusByte", protocol::HostStatusOf(*e.wireStatus)}};
    }
    out["summary"] = e.summary;
    out["lines"] = e.lines;
    return out;
}

// Exit status 1 when the bytes are no well-formed frame: no start byte,
// too short, cut short, or a wrong checksum. The explanation is printed
// either way.
int RunDecode(const Session& session, const std::vector<std::string>& words, bool json) {
    // Joining the arguments with spaces lets the bytes come as separate words or as one quoted
    // string: "AA 07" and "0F" become "AA 07 0F ".
    std::string text;
    for (const auto& word : words) {
        text += word + " ";
    }
    std::string error;
    const auto bytes = protocol::ParseHex(text, error);
    if (!bytes) {
        throw UsageError("decode: " + error);
    }
    // The scales as the driver derives them from its configuration byte.
    const auto configuration = DecodeConfiguration(session.ConfigByte());
    // ConfigByte only parses the --config text, so decode also works on a session that was never
    // opened.
    const Scales scales{configuration.priceScale, configuration.amountScale};
    const auto explanation = ExplainFrame(*bytes, scales);
    if (json) {
        PrintJson(DecodeJson(*bytes, explanation));
    } else {
        std::cout << protocol::Hex(*bytes) << "\n";
        for (const auto& line : explanation.lines) {
            std::cout << "  " << line << "\n";
        }
    }
    return explanation.wellFormed ? 0 : 1;
}

// Builds one line from the parts that are known. Vendor 0x1a2b and product 0x42 with driver
// cdc_acm, no description and no user give "/dev/ttyACM0; driver cdc_acm; USB 1a2b:0042; not in
// use".
std::string PortText(const SerialPortInfo& port) {
    std::string text = port.device;
    if (!port.description.empty()) {
        text += "  " + port.description;
    }
    text += "; driver " + (port.driver.empty() ? std::string("unknown") : port.driver);
    if (port.usbVendor >= 0) {
        // The width 04 is a minimum, not a limit. Even two eight-digit values need only 24 bytes
        // with the terminator, so the buffer has room to spare.
        char usb[48];
        std::snprintf(usb, sizeof usb, "; USB %04x:%04x", static_cast<unsigned>(port.usbVendor),
                      static_cast<unsigned>(port.usbProduct));
        text += usb;
    }
    return text + "; " + (port.usedBy.empty() ? "not in use" : "in use by " + port.usedBy);
}

// The ports are collected before anything is printed, so one named device that does not exist ends
// the command with no partial output.
int RunPorts(const std::vector<std::string>& devices, bool json) {
    std::vector<SerialPortInfo> ports;
    if (devices.empty()) {
        ports = ListSerialPorts();
    } else {
        for (const auto& device : devices) {
            if (!std::filesystem::exists(device)) {
                throw OperationError("ports: " + device + " does not exist");
            }
            ports.push_back(DescribePort(device));
        }
    }
    // With --json an empty list prints nothing, so a reader of JSON lines sees zero objects
    // instead of a sentence it cannot parse.
    if (ports.empty() && !json) {
        std::cout << "no serial ports found (pseudo-terminals are not listed; name one to "
                     "describe it)\n";
    }
    for (const auto& port : ports) {
        if (!json) {
            std::cout << PortText(port) << "\n";
            continue;
        }
        Json out;
        out["device"] = port.device;
        out["description"] = port.description;
        out["driver"] = port.driver.empty() ? Json(nullptr) : Json(port.driver);
        // JSON carries the number itself, so vendor 0x1a2b appears as 6699 here and as 1a2b in the
        // text form.
        out["usbVendor"] = port.usbVendor >= 0 ? Json(port.usbVendor) : Json(nullptr);
        out["usbProduct"] = port.usbProduct >= 0 ? Json(port.usbProduct) : Json(nullptr);
        out["inUse"] = !port.usedBy.empty();
        out["usedBy"] = port.usedBy.empty() ? Json(nullptr) : Json(port.usedBy);
        PrintJson(out);
    }
    return 0;
}

}  // namespace

// Registers both commands without running them: parsing one stores a closure in `chosen`, which
// the caller runs later. The option targets are shared pointers because this function returns
// before the parser fills them; the callbacks and then the closure keep them alive. `session` and
// `chosen` are held by reference, so both must outlive the parse, and `session` also the run of
// the decode closure.
void AddOfflineCommands(CLI::App& app, const Session& session, CommandBody& chosen) {
    const auto words = std::make_shared<std::vector<std::string>>();
    CLI::App* decode = app.add_subcommand(
        "decode", "explain a frame given in hex: command, dispenser, fields, checksum");
    const auto json = std::make_shared<bool>(false);
    decode->add_option("bytes", *words, "frame bytes, e.g. AA 07 0F 00 EA")->required();
    decode->add_flag("--json", *json, "one JSON object instead of text");
    decode->callback([&session, &chosen, words, json] {
        chosen = [&session, words, json] { return RunDecode(session, *words, *json); };
    });

    const auto devices = std::make_shared<std::vector<std::string>>();
    const auto portsJson = std::make_shared<bool>(false);
    CLI::App* ports = app.add_subcommand(
        "ports", "list the machine's serial devices: driver, USB vendor:product, in use");
    ports->add_option("devices", *devices, "describe these devices instead (any terminal)");
    ports->add_flag("--json", *portsJson, "one JSON object per device");
    ports->callback([&chosen, devices, portsJson] {
        chosen = [devices, portsJson] { return RunPorts(*devices, *portsJson); };
    });
}

}  // namespace vm30::tool
