#include "tool/Ports.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#if defined(VM30_HAVE_LIBSERIALPORT)
#include <libserialport.h>
#elif defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cctype>
#include <vector>
#endif

namespace vm30::tool {

std::vector<SerialPortInfo> ListSerialPorts() {
    std::vector<SerialPortInfo> ports;
#if defined(VM30_HAVE_LIBSERIALPORT)
    sp_port** list = nullptr;
    if (sp_list_ports(&list) == SP_OK) {
        for (sp_port** p = list; *p != nullptr; ++p) {
            const char* name = sp_get_port_name(*p);
            const char* description = sp_get_port_description(*p);
            ports.push_back(
                {name != nullptr ? name : "", description != nullptr ? description : ""});
        }
        sp_free_port_list(list);
    }
#elif defined(_WIN32)
    // The system's own list: every DOS device named COMn, with the device
    // it stands for.
    std::vector<char> names(65536);
    const DWORD length = ::QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
    for (const char* name = names.data(); length > 0 && *name != '\0';
         name += std::strlen(name) + 1) {
        const bool com = std::strncmp(name, "COM", 3) == 0 && name[3] != '\0' &&
                         std::all_of(name + 3, name + std::strlen(name), [](char c) {
                             return std::isdigit(static_cast<unsigned char>(c));
                         });
        if (!com) {
            continue;
        }
        char target[512] = {};
        ::QueryDosDeviceA(name, target, sizeof target);
        ports.push_back({name, target});
    }
#else
    // The kernel's own list: a tty with a device behind it is a serial port.
    namespace fs = std::filesystem;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/class/tty", error)) {
        if (!fs::exists(entry.path() / "device", error)) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        std::string driver;
        const fs::path link = fs::read_symlink(entry.path() / "device" / "driver", error);
        if (!error) {
            driver = link.filename().string();
        }
        ports.push_back({"/dev/" + name, driver});
    }
#endif
    std::sort(ports.begin(), ports.end(),
              [](const auto& a, const auto& b) { return a.device < b.device; });
    return ports;
}

}  // namespace vm30::tool
