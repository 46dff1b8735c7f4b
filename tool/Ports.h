// The machine's serial devices, for choosing a --port, with what is known
// of each: the kernel driver, the USB vendor and product, and which
// process has it open.
#pragma once

#include <string>
#include <vector>

namespace vm30::tool {

struct SerialPortInfo {
    std::string device;
    std::string description;
    std::string driver;  // kernel driver, empty when not known
    int usbVendor = -1;  // -1: not a USB device, or not known
    int usbProduct = -1;
    std::string usedBy;  // "process 1234 (vm30-sim)"; empty: not in use
};

// Every serial device the system lists (pseudo-terminals are not).
std::vector<SerialPortInfo> ListSerialPorts();
// What is known of one device named by the user, listed or not.
SerialPortInfo DescribePort(const std::string& device);

}  // namespace vm30::tool
