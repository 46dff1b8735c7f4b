// Framed requests and replies for tests, checksum included, built from the
// frame layout the driver and the station use.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "link/FrameLayout.h"

namespace vm30::test {

using Bytes = std::vector<std::uint8_t>;

// Start byte, the body as given, checksum of the body.
inline Bytes RequestFrame(const Bytes& body) {
    Bytes frame;
    frame.reserve(body.size() + frame::kRequestOverhead);
    frame.push_back(frame::kStartByte);
    frame.insert(frame.end(), body.begin(), body.end());
    frame.push_back(frame::Checksum(body.data(), body.size()));
    return frame;
}

// Start byte, the two header bytes, the data length, the data, and the
// checksum over everything after the start byte.
inline Bytes ReplyFrame(std::uint8_t address, std::uint8_t command, const Bytes& data) {
    Bytes frame;
    frame.reserve(data.size() + frame::kReplyOverhead);
    frame.push_back(frame::kStartByte);
    frame.push_back(address);
    frame.push_back(command);
    frame.push_back(static_cast<std::uint8_t>(data.size()));
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(frame::Checksum(frame.data() + 1, frame.size() - 1));
    return frame;
}

inline Bytes ReplyFrame(std::uint8_t address, std::uint8_t command,
                        std::initializer_list<std::uint8_t> data) {
    return ReplyFrame(address, command, Bytes(data));
}

}  // namespace vm30::test
