// The objects --json prints, one per result: figures with the raw field
// and the scaled value, states with code and name, line statistics.
#pragma once

#include <nlohmann/json.hpp>

#include "dispatcher/SerialDispatcher.h"
#include "tool/FrameDecoder.h"

namespace vm30::tool {

using Json = nlohmann::ordered_json;

// {"raw": field, "scaled": value}; raw is null where no frame carried it.
Json FigureJson(const Figure* figure, double scaled);
// {"code": 3, "name": "fuelling", "flags": [...], "statusByte": 11}
Json HostStateJson(std::uint8_t statusByte);
Json StatisticsJson(const station::LineStatistics& statistics);
// One line on standard output.
void PrintJson(const Json& object);

}  // namespace vm30::tool
