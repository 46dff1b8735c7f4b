// The machine's serial devices with their kernel driver, USB ids and users.
#include "tool/Ports.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#if defined(VM30_HAVE_LIBSERIALPORT)
#include <libserialport.h>
#endif
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cctype>
#endif

namespace vm30::tool {

namespace {

namespace fs = std::filesystem;

#if defined(__linux__)
// The kernel's driver of a tty: that of /sys/class/tty/NAME/device, or of
// the first device above it that is not the serial core's own port or
// controller (bus serial-base, drivers "port" and "ctrl"), which stand
// between a UART and its driver on newer kernels.
std::string KernelDriver(const fs::path& device) {
    std::error_code error;
    // Sysfs knows a tty by its kernel name, so a link such as one under /dev/serial/by-id is
    // followed first. If that fails, the name as given is tried.
    const fs::path resolved = fs::canonical(device, error);
    fs::path node = fs::canonical(
        fs::path("/sys/class/tty") / (error ? device : resolved).filename() / "device", error);
    while (!error && fs::read_symlink(node / "subsystem", error).filename() == "serial-base") {
        node = node.parent_path();
    }
    // The driver's name is the last part of the link's target: a target ending in drivers/cdc_acm
    // gives "cdc_acm". This call sets `error` anew, so it alone decides between a name and an
    // empty answer.
    const fs::path link = fs::read_symlink(node / "driver", error);
    return error ? "" : link.filename().string();
}

// The first process with the device open, from /proc/PID/fd.
std::string UsedBy(const fs::path& device) {
    std::error_code error;
    // The links in /proc/PID/fd hold resolved paths, so the device must be resolved too before
    // they can be compared.
    const fs::path target = fs::canonical(device, error);
    if (error) {
        return "";
    }
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) {
            continue;
        }
        // A process whose fd folder cannot be read gives an empty loop, and its own error code
        // keeps that from touching the outer walk. An empty result therefore means that no user
        // was seen among the processes that could be read.
        std::error_code inner;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", inner)) {
            std::error_code readError;
            if (fs::read_symlink(fd.path(), readError) == target && !readError) {
                std::ifstream comm(process.path() / "comm");
                std::string name;
                std::getline(comm, name);
                return "process " + pid + (name.empty() ? "" : " (" + name + ")");
            }
        }
    }
    return "";
}
#else
std::string KernelDriver(const fs::path& /*device*/) { return ""; }
std::string UsedBy(const fs::path& /*device*/) { return ""; }
#endif

#if defined(VM30_HAVE_LIBSERIALPORT)
void FillFromLibrary(sp_port* port, SerialPortInfo& info) {
    const char* description = sp_get_port_description(port);
    info.description = description != nullptr ? description : "";
    int vendor = 0;
    int product = 0;
    // The ids are asked for only on a USB port and stored only when the call succeeds; otherwise
    // both stay -1.
    if (sp_get_port_transport(port) == SP_TRANSPORT_USB &&
        sp_get_port_usb_vid_pid(port, &vendor, &product) == SP_OK) {
        info.usbVendor = vendor;
        info.usbProduct = product;
    }
}
#endif

}  // namespace

SerialPortInfo DescribePort(const std::string& device) {
    SerialPortInfo info;
    info.device = device;
#if defined(VM30_HAVE_LIBSERIALPORT)
    sp_port* port = nullptr;
    if (sp_get_port_by_name(device.c_str(), &port) == SP_OK) {
        // The description belongs to the port object, so it is copied into `info` before the port
        // is freed.
        FillFromLibrary(port, info);
        sp_free_port(port);
    }
#endif
    info.driver = KernelDriver(device);
    info.usedBy = UsedBy(device);
    return info;
}

std::vector<SerialPortInfo> ListSerialPorts() {
    std::vector<std::string> names;
#if defined(VM30_HAVE_LIBSERIALPORT)
    sp_port** list = nullptr;
    if (sp_list_ports(&list) == SP_OK) {
        // The list ends with a null pointer, and the names are copied out before the list that
        // owns them is freed.
        for (sp_port** p = list; *p != nullptr; ++p) {
            const char* name = sp_get_port_name(*p);
            if (name != nullptr) {
                names.emplace_back(name);
            }
        }
        sp_free_port_list(list);
    }
#elif defined(_WIN32)
    // The system's own list: every DOS device named COMn.
    std::vector<char> all(65536);
    const DWORD length = ::QueryDosDeviceA(nullptr, all.data(), static_cast<DWORD>(all.size()));
    // The buffer holds names back to back, each ended by a NUL, with an empty name at the end.
    // From "COM3" the step is 5 characters to the next name. A length of 0 means the query failed,
    // and the loop is skipped.
    for (const char* name = all.data(); length > 0 && *name != '\0';
         name += std::strlen(name) + 1) {
        // "COM3" passes; "COM" alone and "COMX" do not.
        const bool com = std::strncmp(name, "COM", 3) == 0 && name[3] != '\0' &&
                         std::all_of(name + 3, name + std::strlen(name), [](char c) {
                             return std::isdigit(static_cast<unsigned char>(c));
                         });
        if (com) {
            names.emplace_back(name);
        }
    }
#else
    // The kernel's own list: a tty with a device behind it is a serial port.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/class/tty", error)) {
        if (fs::exists(entry.path() / "device", error)) {
            names.push_back("/dev/" + entry.path().filename().string());
        }
    }
#endif
    // The order is that of the text, so ttyUSB10 comes before ttyUSB2.
    std::sort(names.begin(), names.end());
    std::vector<SerialPortInfo> ports;
    ports.reserve(names.size());
    for (const auto& name : names) {
        ports.push_back(DescribePort(name));
    }
    return ports;
}

}  // namespace vm30::tool
