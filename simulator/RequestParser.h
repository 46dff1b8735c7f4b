// Cuts request frames out of the byte stream a dispenser line receives.
// Pure: bytes in, whole frames out; no time, no I/O. It resynchronises on the
// start byte: noise before it is dropped, and a start byte that does not
// begin a frame with a holding checksum is skipped for the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vm30::sim {

class RequestParser {
public:
    // No request of the protocol carries more data than this; a larger
    // length byte means the start byte was noise.
    static constexpr std::size_t kMaxRequestData = 16;

    struct Counters {
        std::uint64_t frames = 0;        // whole frames with a holding checksum
        std::uint64_t noiseBytes = 0;    // bytes dropped while looking for a frame
        std::uint64_t badChecksums = 0;  // candidate frames whose checksum failed
    };

    // Appends the bytes and moves every frame now complete into `frames`.
    void Feed(std::span<const std::uint8_t> bytes, std::vector<std::vector<std::uint8_t>>& frames);

    // Forgets a partly received frame (the line was lost).
    void Reset() { buffer_.clear(); }

    [[nodiscard]] const Counters& Stats() const noexcept { return counters_; }
    [[nodiscard]] std::size_t Pending() const noexcept { return buffer_.size(); }

private:
    enum class Candidate : std::uint8_t { Frame, NotAFrame, Incomplete };
    [[nodiscard]] Candidate Judge(std::size_t start) const;

    std::vector<std::uint8_t> buffer_;
    Counters counters_;
};

}  // namespace vm30::sim
