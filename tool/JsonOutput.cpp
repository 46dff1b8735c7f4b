// The objects --json prints, one per result.
#include "tool/JsonOutput.h"

#include <chrono>
#include <iostream>

#include "protocol/PumpStates.h"

namespace vm30::tool {

Json FigureJson(const Figure* figure, double scaled) {
    Json out;
    // Without a figure, raw is null but scaled is still written, so the keys stay the same.
    out["raw"] = figure != nullptr ? Json(figure->raw) : Json(nullptr);
    out["scaled"] = scaled;
    return out;
}

Json HostStateJson(std::uint8_t statusByte) {
    const auto& info = protocol::FromHostCode(statusByte);
    Json flags = Json::array();
    for (const auto& flag : protocol::kStatusFlags) {
        if ((statusByte & flag.bit) != 0) {
            flags.push_back(flag.name);
        }
    }
    Json out;
    out["code"] = info.hostCode;
    out["name"] = info.name;
    out["flags"] = flags;
    out["statusByte"] = statusByte;
    return out;
}

Json StatisticsJson(const station::LineStatistics& s) {
    // Converts to fractional milliseconds: 1500 microseconds become 1.5.
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    Json out;
    out["exchanges"] = s.exchanges;
    out["accepted"] = s.accepted;
    out["timeouts"] = s.timeouts;
    out["shortReplies"] = s.shortReplies;
    out["rejected"] = s.rejected;
    out["retries"] = s.retries;
    out["noiseBytes"] = s.noiseBytes;
    out["foreign"] = s.foreign;
    out["echoes"] = s.echoes;
    out["cancelled"] = s.cancelled;
    out["roundTripMeanMs"] = ms(s.RoundTripMean());
    out["roundTripMaxMs"] = ms(s.roundTripMax);
    return out;
}

void PrintJson(const Json& object) {
    // Indent -1 keeps the object on one line. The replace handler substitutes invalid UTF-8, where
    // the default would throw, and the flush lets a reader on a pipe see each object at once.
    std::cout << object.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
}

}  // namespace vm30::tool
