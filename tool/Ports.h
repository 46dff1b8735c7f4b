// The machine's serial devices, for choosing a --port.
#pragma once

#include <string>
#include <vector>

namespace vm30::tool {

struct SerialPortInfo {
    std::string device;
    std::string description;
};

std::vector<SerialPortInfo> ListSerialPorts();

}  // namespace vm30::tool
