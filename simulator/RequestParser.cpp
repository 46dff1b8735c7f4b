// Request frames cut from a line's byte stream, resynchronising on the start byte.
#include "simulator/RequestParser.h"

#include "link/FrameLayout.h"
#include "protocol/Commands.h"

namespace vm30::sim {

namespace {

// Where a request's data length sits, counted from its start byte.
constexpr std::size_t kLengthAt = 1 + frame::kBodyDataLength;

}  // namespace

RequestParser::Candidate RequestParser::Judge(std::size_t start) const {
    const std::size_t available = buffer_.size() - start;
    if (available <= kLengthAt) {
        return Candidate::Incomplete;
    }
    const std::size_t length = buffer_[start + kLengthAt];
    if (length > kMaxRequestData) {
        return Candidate::NotAFrame;
    }
    const std::size_t frameSize = protocol::FrameSize(length);
    if (available < frameSize) {
        return Candidate::Incomplete;
    }
    const std::span<const std::uint8_t> frame(buffer_.data() + start, frameSize);
    return protocol::ChecksumHolds(frame) ? Candidate::Frame : Candidate::NotAFrame;
}

void RequestParser::Feed(std::span<const std::uint8_t> bytes,
                         std::vector<std::vector<std::uint8_t>>& frames) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::size_t start = 0;
    while (start < buffer_.size()) {
        if (buffer_[start] != frame::kStartByte) {
            ++counters_.noiseBytes;
            ++start;
            continue;
        }
        const Candidate candidate = Judge(start);
        if (candidate == Candidate::Frame) {
            const std::size_t size = protocol::FrameSize(buffer_[start + kLengthAt]);
            frames.emplace_back(buffer_.begin() + static_cast<std::ptrdiff_t>(start),
                                buffer_.begin() + static_cast<std::ptrdiff_t>(start + size));
            ++counters_.frames;
            start += size;
            continue;
        }
        if (candidate == Candidate::NotAFrame) {
            if (buffer_.size() - start > kLengthAt &&
                buffer_[start + kLengthAt] <= kMaxRequestData) {
                ++counters_.badChecksums;
            }
            ++counters_.noiseBytes;
            ++start;
            continue;
        }
        // Incomplete. A start byte inside a request can only be its
        // checksum, so a later start byte that already begins a whole frame
        // means this one was noise (a frame cut short, a stray 0xAA).
        bool later = false;
        for (std::size_t next = start + 1; next < buffer_.size(); ++next) {
            if (buffer_[next] == frame::kStartByte && Judge(next) == Candidate::Frame) {
                counters_.noiseBytes += next - start;
                start = next;
                later = true;
                break;
            }
        }
        if (!later) {
            break;
        }
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
}

}  // namespace vm30::sim
