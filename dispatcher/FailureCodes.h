// The failure codes a serial dispatcher returns from Transfer and Configure
// and reports through GetLastFailure. The driver passes them on unchanged
// (the host sees them as the result of a failed exchange), so they are part
// of what an integrator reads in a log: keep the values stable. Every
// platform's dispatcher uses this one table.
#pragma once

#include <cstdint>

namespace vm30::station {

enum class Failure : std::int32_t {
    None = 0,
    // Nothing that starts a reply (start byte 0xAA) arrived within the
    // response timeout. Noise without a start byte counts as no reply.
    NoReply = 1,
    // A reply started but fewer bytes than expected arrived before the byte
    // timeout ran out between two bytes.
    ShortReply = 2,
    // The channel has no line: no device assigned, the line was never
    // configured, or it could not be (re)opened.
    LineNotOpen = 3,
    // The line failed during the exchange (write, read or purge error, the
    // device went away). The line is closed; the next exchange reopens it.
    IoError = 4,
    // Configure was given a mode code the mode table does not hold.
    UnknownMode = 5,
    // Configure was given a speed the dispatcher does not drive.
    UnknownSpeed = 6,
    // The channel is outside 1..20.
    BadChannel = 7,
    // Transfer was given no frame, or no buffer for an expected reply.
    BadRequest = 8,
    // The validator or the line-settings handler raised an error; it was
    // passed on to the caller, and this code stays for GetLastFailure.
    CallbackRaised = 9,
    // A complete reply declared another data length than the one asked for:
    // a late reply to an earlier request, or one to another command, with the
    // start of the next frame behind it. Its checksum may hold, so the
    // validator never sees it.
    WrongLength = 10,
    // Only well-formed replies from other addresses arrived before the
    // response timeout: a late reply to an earlier request, or a line whose
    // dispensers do not repeat the address (then turn the reply-address
    // check off).
    ForeignReply = 11,
    // The device is held by another program (an exclusive lock on the port).
    // Not retried; the next exchange tries to open it again.
    LineInUse = 12,
    // The host cancelled the exchange (SerialDispatcher::Cancel, from a
    // signal handler or another thread). Not retried.
    Cancelled = 13,
    // The validator rejected a complete reply: the code is RejectedBase plus
    // the verdict the validator reported (0x100..0x1FF), so 0x1DE is a reply
    // judged with verdict 0xDE.
    RejectedBase = 0x100,
    // The validator rejected a reply without reporting a verdict.
    RejectedWithoutVerdict = 0x200,
};

[[nodiscard]] constexpr std::int32_t Code(Failure failure) noexcept {
    return static_cast<std::int32_t>(failure);
}

[[nodiscard]] constexpr std::int32_t RejectedCode(std::uint8_t verdict) noexcept {
    return Code(Failure::RejectedBase) + verdict;
}

// True for a reply rejected with a verdict; VerdictOf then gives it back.
[[nodiscard]] constexpr bool IsRejectedWithVerdict(std::int32_t code) noexcept {
    return code >= Code(Failure::RejectedBase) && code < Code(Failure::RejectedBase) + 0x100;
}

[[nodiscard]] constexpr std::uint8_t VerdictOf(std::int32_t code) noexcept {
    return static_cast<std::uint8_t>(code - Code(Failure::RejectedBase));
}

// One short English phrase per code, for the one line a user sees.
[[nodiscard]] constexpr const char* DescribeFailure(std::int32_t code) noexcept {
    if (IsRejectedWithVerdict(code)) {
        return "reply rejected by the validator";
    }
    switch (static_cast<Failure>(code)) {
        case Failure::None:
            return "no failure";
        case Failure::NoReply:
            return "no reply within the response timeout";
        case Failure::ShortReply:
            return "reply shorter than expected";
        case Failure::LineNotOpen:
            return "line not open";
        case Failure::IoError:
            return "line input/output error";
        case Failure::UnknownMode:
            return "unknown line mode";
        case Failure::UnknownSpeed:
            return "unsupported line speed";
        case Failure::BadChannel:
            return "channel outside 1..20";
        case Failure::BadRequest:
            return "no frame or reply buffer given";
        case Failure::CallbackRaised:
            return "the driver's callback raised an error";
        case Failure::WrongLength:
            return "reply of another length than the one asked for (a late or stray reply)";
        case Failure::ForeignReply:
            return "replies only from other addresses (set reply-address off if this line's "
                   "dispensers do not repeat their address)";
        case Failure::LineInUse:
            return "line in use by another program";
        case Failure::Cancelled:
            return "exchange cancelled";
        case Failure::RejectedWithoutVerdict:
            return "reply rejected by the validator";
        case Failure::RejectedBase:
            break;
    }
    return "unknown failure code";
}

}  // namespace vm30::station
