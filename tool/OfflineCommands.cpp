// The commands that need no driver and no line: decode and ports.
#include <iostream>
#include <memory>
#include <vector>

#include "driver/Configuration.h"
#include "protocol/Hex.h"
#include "tool/Commands.h"
#include "tool/FrameDecoder.h"
#include "tool/Ports.h"

namespace vm30::tool {

namespace {

int RunDecode(const Session& session, const std::vector<std::string>& words) {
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
    const Scales scales{configuration.priceScale, configuration.amountScale};
    const auto explanation = ExplainFrame(*bytes, scales);
    std::cout << protocol::Hex(*bytes) << "\n";
    for (const auto& line : explanation.lines) {
        std::cout << "  " << line << "\n";
    }
    return 0;
}

int RunPorts() {
    const auto ports = ListSerialPorts();
    if (ports.empty()) {
        std::cout << "no serial ports found (pseudo-terminals are not listed)\n";
    }
    for (const auto& port : ports) {
        std::cout << port.device << (port.description.empty() ? "" : "  " + port.description)
                  << "\n";
    }
    return 0;
}

}  // namespace

void AddOfflineCommands(CLI::App& app, const Session& session, CommandBody& chosen) {
    const auto words = std::make_shared<std::vector<std::string>>();
    CLI::App* decode = app.add_subcommand(
        "decode", "explain a frame given in hex: command, dispenser, fields, checksum");
    decode->add_option("bytes", *words, "frame bytes, e.g. AA 07 0F 00 EA")->required();
    decode->callback([&session, &chosen, words] {
        chosen = [&session, words] { return RunDecode(session, *words); };
    });

    CLI::App* ports = app.add_subcommand("ports", "list the machine's serial devices");
    ports->callback([&chosen] { chosen = [] { return RunPorts(); }; });
}

}  // namespace vm30::tool
