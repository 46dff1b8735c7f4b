// The collect-and-judge step of one exchange, apart from any line or clock:
// it is fed the bytes that come back after a request and sorts them into
// noise, the echo of the request, candidate frames it sets aside (from
// another address, of another length, refused by the validator) and the
// reply. A candidate set aside does not end the collection: the search goes
// on from the next start byte among the bytes already there. The dispatcher
// feeds it from the line; tests and the fuzzer feed it directly.
//
// A reply without data may repeat the request byte for byte, so a copy of
// the request is not always an echo. Timing cannot tell them apart (a
// pseudo-terminal has no wire time, a USB adapter delivers its echo late),
// so only what comes back counts: a copy is the echo when a reply of
// another length was asked for, when another frame follows it, or when the
// line is known to echo; it is the reply on a line known not to echo. On a
// line not known yet, a copy of the length asked for with nothing after it
// stays in doubt until the dispatcher has learned the line (Decide).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dispatcher/LineTypes.h"
#include "dispatcher/ReplyAssembler.h"

namespace vm30::station {

struct ReplyRules {
    // Reply header byte 1 must repeat the request's address byte.
    bool replyAddress = true;
    EchoMode echo = EchoMode::Auto;
    LineEcho learned = LineEcho::Unknown;
};

class ReplyCollector {
public:
    struct Hooks {
        // Judges a complete candidate that passed the collector's own
        // checks: 0 accepts it, else the failure code it is refused with;
        // verdict gets the validator's verdict, or stays -1. May raise.
        std::int32_t (*judge)(void* context, const std::uint8_t* reply, std::uint8_t count,
                              std::int16_t& verdict) = nullptr;
        // Told of each candidate set aside once a later one replaces it, and
        // of each echo at once; the last candidate set aside stays in the
        // reply buffer and gives the outcome instead.
        void (*skipped)(void* context, SkipReason reason, const std::uint8_t* bytes,
                        std::size_t count, std::int32_t code) = nullptr;
        void* context = nullptr;
    };

    // request: the frame as sent, start byte first. reply must hold
    // replyLength bytes. Without a judge every candidate that passes the
    // collector's checks is accepted.
    ReplyCollector(const std::uint8_t* request, std::uint8_t requestLength, std::uint8_t* reply,
                   std::uint8_t replyLength, const ReplyRules& rules, const Hooks& hooks) noexcept;

    // The next bytes as they came off the line. Bytes after the accepted
    // reply are dropped.
    void Feed(const std::uint8_t* data, std::size_t count);
    // The collection has ended: an echo cut short is taken as the start of
    // a reply after all.
    void Finish();
    // After Finish: a whole copy of the request came back and nothing after
    // it, on a line whose echo is not known, with a reply of the request's
    // length asked for. An adapter's echo ahead of a mute dispenser and a
    // dispenser that acknowledges by repeating the request look the same;
    // Outcome() stays as if it were the echo until Decide settles it.
    [[nodiscard]] bool CopyInDoubt() const noexcept { return copyInDoubt_ && !accepted_; }
    // Settles a copy in doubt with what the line turned out to be: where it
    // does not echo the copy is the reply, judged as any other; where it
    // echoes the copy was the echo. Unknown leaves it in doubt.
    void Decide(LineEcho line);

    [[nodiscard]] bool Accepted() const noexcept { return accepted_; }
    // An echo or a candidate has begun and is not complete: the byte timeout
    // bounds the wait for the rest.
    [[nodiscard]] bool InProgress() const noexcept;
    // Bytes still expected: the rest of an echo that may be coming and the
    // rest of the reply. 0 once a reply is accepted.
    [[nodiscard]] std::size_t Wanted() const noexcept;
    // The fewest bytes that must still come before the collection can take
    // its next step: the rest of the candidate in progress; during an echo,
    // the rest of the shorter of echo and reply (a reply begins like its
    // request); else one. 0 once accepted. A wait for this many bytes never
    // outlasts one for the next byte that matters.
    [[nodiscard]] std::size_t Awaited() const noexcept;
    // 0 once accepted; otherwise the code if the collection ended now:
    // ShortReply for a candidate in progress, else the code of the last
    // candidate set aside, else NoReply.
    [[nodiscard]] std::int32_t Outcome() const noexcept;
    // Bytes at the start of the reply buffer that belong to the outcome: the
    // accepted reply, the candidate in progress or the last one set aside.
    [[nodiscard]] std::uint8_t Visible() const noexcept { return visible_; }
    // The validator's verdict on the visible candidate, -1 if it judged none.
    [[nodiscard]] std::int16_t Verdict() const noexcept { return verdict_; }
    [[nodiscard]] std::size_t NoiseDiscarded() const noexcept { return noise_; }
    [[nodiscard]] std::uint32_t Echoes() const noexcept { return echoes_; }
    [[nodiscard]] std::uint32_t Foreign() const noexcept { return foreign_; }
    [[nodiscard]] std::uint32_t SetAside() const noexcept { return setAside_; }
    // What this collection teaches about the line's echo (nothing under
    // EchoMode::Off, where no echo is looked for).
    [[nodiscard]] LineEcho Learned() const noexcept;

private:
    enum class EchoState : std::uint8_t { Searching, Matching, Finished };

    void Step(std::uint8_t byte);
    void MatchEcho(std::uint8_t byte);
    void Assemble(std::uint8_t byte);
    void Complete();
    [[nodiscard]] bool IsEcho() const noexcept;
    [[nodiscard]] std::int32_t Check(SkipReason& reason, std::int16_t& verdict);
    [[nodiscard]] bool StripsEcho() const noexcept;
    void CopyMatched();
    void EchoStripped();
    void ReportSetAside();

    const std::uint8_t* request_;
    std::uint8_t requestLength_;
    std::uint8_t* reply_;
    std::uint8_t replyLength_;
    ReplyRules rules_;
    Hooks hooks_;
    ReplyAssembler assembler_;

    EchoState echoState_ = EchoState::Searching;
    std::uint8_t echoMatched_ = 0;
    // A whole copy came that may be the echo or the reply (CopyInDoubt).
    bool copyInDoubt_ = false;

    bool accepted_ = false;
    std::uint8_t visible_ = 0;
    std::int16_t verdict_ = -1;
    std::int32_t lastCode_ = 0;  // of the last candidate set aside
    // The last candidate set aside, still in the buffer and not yet reported.
    bool asidePending_ = false;
    SkipReason asideReason_ = SkipReason::Rejected;

    std::size_t noise_ = 0;
    std::uint32_t echoes_ = 0;
    std::uint32_t foreign_ = 0;
    std::uint32_t setAside_ = 0;
};

}  // namespace vm30::station
