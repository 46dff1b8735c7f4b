// The stable path a simulator serves its pseudo-terminal under: a symbolic
// link it owns while it runs. A lock beside it (PATH.lock, holding the
// owner's process number) keeps a second simulator off the same path, and
// what is at the path already is replaced only when it is a link to a
// pseudo-terminal, as a simulator that ended without cleaning up leaves it;
// anything else stays untouched.
#pragma once

#include <string>

namespace vm30::sim {

class DeviceLink {
public:
    // Claims `path`; throws std::runtime_error with one line when another
    // process serves under it ("link PATH in use by process N") or when
    // something else is at the path.
    explicit DeviceLink(std::string path);
    // Removes the link (when it still points where this one set it) and
    // the lock.
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;
    DeviceLink(DeviceLink&&) = delete;
    DeviceLink& operator=(DeviceLink&&) = delete;

    // Points the link at `device`, replacing the old one in one step so a
    // far side opening the path never finds it missing. Throws
    // std::system_error and leaves no temporary behind when it cannot.
    void PointAt(const std::string& device);
    // Removes the link when it still points where PointAt set it.
    void Remove() noexcept;

    [[nodiscard]] const std::string& Path() const noexcept { return path_; }

private:
    void Lock();
    void CheckWhatIsThere() const;
    void Release() noexcept;

    std::string path_;
    std::string lockPath_;
    std::string target_;  // where the link points; empty while there is none
    int lockFd_ = -1;
};

}  // namespace vm30::sim
