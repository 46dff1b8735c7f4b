#include "tool/Ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#if defined(VM30_HAVE_LIBSERIALPORT)
#include <libserialport.h>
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
