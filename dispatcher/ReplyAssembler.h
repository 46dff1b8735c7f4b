// Assembles one candidate reply from the bytes a line delivers, in whatever
// chunks they come: bytes before the first start byte 0xAA are noise and are
// dropped; from the start byte on, bytes go into the caller's buffer until
// the expected count has arrived, and not one byte further. A candidate that
// turns out not to be the reply is set aside with Resync, which goes on from
// the next start byte among the bytes already collected. It knows no
// timing and no line, so it can be fed any byte stream (the dispatcher feeds
// it from the line; tests and fuzzers feed it directly).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vm30::station {

class ReplyAssembler {
public:
    // reply must hold expected bytes; it is written from position 0.
    ReplyAssembler(std::uint8_t* reply, std::uint8_t expected) noexcept
        : reply_(reply), expected_(expected) {}

    // Takes the next bytes from the line and returns how many of them it
    // used, noise included. Bytes after the end of the reply are not used:
    // they belong to no reply (the dispatcher never reads them: see Wanted).
    std::size_t Feed(const std::uint8_t* data, std::size_t count) noexcept;

    // How many bytes to ask the line for next so that no byte beyond the
    // reply is ever read: the rest of the reply once it has started, the
    // whole reply before that (noise before the start byte then costs an
    // extra read, never an over-read). 0 once complete.
    [[nodiscard]] std::size_t Wanted() const noexcept {
        return static_cast<std::size_t>(expected_ - collected_);
    }

    // Where the next start byte after the candidate's own lies among the
    // collected bytes; 0 when there is none.
    [[nodiscard]] std::size_t NextStart() const noexcept;
    // Sets the candidate aside: the bytes from NextStart() on move to the
    // front of the buffer and begin the next candidate; without a later start
    // byte the assembler waits for a new one, and the buffer keeps the old
    // bytes until it comes. True when a new candidate began.
    bool Resync() noexcept;
    // Drops the candidate whole, start bytes inside it included.
    void Clear() noexcept { collected_ = 0; }

    [[nodiscard]] bool Started() const noexcept { return collected_ > 0; }
    [[nodiscard]] bool Complete() const noexcept { return collected_ == expected_; }
    [[nodiscard]] std::uint8_t Collected() const noexcept { return collected_; }
    [[nodiscard]] std::uint8_t Expected() const noexcept { return expected_; }
    [[nodiscard]] std::size_t NoiseDiscarded() const noexcept { return noise_; }

private:
    std::uint8_t* reply_;
    std::uint8_t expected_;
    std::uint8_t collected_ = 0;
    std::size_t noise_ = 0;
};

}  // namespace vm30::station
