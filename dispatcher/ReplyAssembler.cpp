// One candidate reply assembled from the line's bytes, and resynchronisation.
#include "dispatcher/ReplyAssembler.h"

#include <algorithm>
#include <cstring>

#include "link/FrameLayout.h"

namespace vm30::station {

std::size_t ReplyAssembler::Feed(const std::uint8_t* data, std::size_t count) noexcept {
    if (Complete()) {
        return 0;
    }
    std::size_t used = 0;
    if (!Started()) {
        while (used < count && data[used] != frame::kStartByte) {
            ++used;
        }
        noise_ += used;
        if (used == count) {
            return used;
        }
    }
    // Surplus bytes stay with the caller: of 10 bytes with 3 of noise and 5 wanted, 8 are reported
    // as used.
    const std::size_t taken = std::min(count - used, Wanted());
    std::memcpy(reply_ + collected_, data + used, taken);
    collected_ = static_cast<std::uint8_t>(collected_ + taken);
    return used + taken;
}

std::size_t ReplyAssembler::NextStart() const noexcept {
    // Index 0 is the start being given up, which frees 0 to mean that none was found.
    for (std::size_t i = 1; i < collected_; ++i) {
        if (reply_[i] == frame::kStartByte) {
            return i;
        }
    }
    return 0;
}

bool ReplyAssembler::Resync() noexcept {
    const std::size_t next = NextStart();
    if (next == 0) {
        collected_ = 0;
        return false;
    }
    // The ranges may overlap, hence memmove. With 9 bytes and the next start at 4, 5 remain.
    std::memmove(reply_, reply_ + next, collected_ - next);
    collected_ = static_cast<std::uint8_t>(collected_ - next);
    return true;
}

}  // namespace vm30::station
