// Platforms without pseudo-terminals have no embedded simulator: the tool
// works on a real port there.
#include <stdexcept>

#include "tool/EmbeddedLine.h"

namespace vm30::tool {

std::unique_ptr<EmbeddedLine> StartEmbeddedLine(const sim::LineConfig& /*config*/, bool /*pace*/) {
    throw std::runtime_error(
        "no embedded simulator on this platform: give the dispenser line with --port COMn");
}

}  // namespace vm30::tool
