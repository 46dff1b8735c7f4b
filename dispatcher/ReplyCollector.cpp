// The collect-and-judge step: noise, echo, candidates set aside, the reply.
#include "dispatcher/ReplyCollector.h"

#include <algorithm>
#include <cstring>

#include "dispatcher/FailureCodes.h"
#include "link/FrameLayout.h"

namespace vm30::station {

ReplyCollector::ReplyCollector(const std::uint8_t* request, std::uint8_t requestLength,
                               std::uint8_t* reply, std::uint8_t replyLength,
                               const ReplyRules& rules, const Hooks& hooks) noexcept
    : request_(request),
      requestLength_(requestLength),
      reply_(reply),
      replyLength_(replyLength),
      rules_(rules),
      hooks_(hooks),
      assembler_(reply, replyLength) {
    if (rules_.echo == EchoMode::Off || requestLength_ == 0) {
        echoState_ = EchoState::Finished;
    }
}

void ReplyCollector::Feed(const std::uint8_t* data, std::size_t count) {
    for (std::size_t i = 0; i < count && !accepted_; ++i) {
        Step(data[i]);
    }
}

void ReplyCollector::Finish() {
    if (echoState_ != EchoState::Matching) {
        return;
    }
    echoState_ = EchoState::Finished;
    for (std::uint8_t i = 0; i < echoMatched_ && !accepted_; ++i) {
        Assemble(request_[i]);
    }
}

void ReplyCollector::Decide(LineEcho line) {
    if (!CopyInDoubt() || line == LineEcho::Unknown) {
        return;
    }
    copyInDoubt_ = false;
    rules_.learned = line;
    if (line == LineEcho::Echoes) {
        EchoStripped();
        return;
    }
    // Nothing can be in progress: the copy in doubt was the last frame, and
    // on this line it is no echo.
    for (std::uint8_t i = 0; i < requestLength_ && !accepted_; ++i) {
        Assemble(request_[i]);
    }
}

bool ReplyCollector::InProgress() const noexcept {
    return !accepted_ && (assembler_.Started() || echoState_ == EchoState::Matching);
}

std::size_t ReplyCollector::Wanted() const noexcept {
    if (accepted_) {
        return 0;
    }
    const std::size_t echoLeft =
        echoState_ == EchoState::Finished ? 0 : std::size_t{requestLength_} - echoMatched_;
    return echoLeft + assembler_.Wanted();
}

std::size_t ReplyCollector::Awaited() const noexcept {
    if (accepted_) {
        return 0;
    }
    if (assembler_.Started()) {
        return assembler_.Wanted();
    }
    if (echoState_ == EchoState::Matching) {
        const std::size_t whole = std::min(requestLength_, replyLength_);
        return whole > echoMatched_ ? whole - echoMatched_ : 1;
    }
    return 1;
}

std::int32_t ReplyCollector::Outcome() const noexcept {
    if (accepted_) {
        return 0;
    }
    if (assembler_.Started() || echoState_ == EchoState::Matching) {
        return Code(Failure::ShortReply);
    }
    return lastCode_ != 0 ? lastCode_ : Code(Failure::NoReply);
}

LineEcho ReplyCollector::Learned() const noexcept {
    if (rules_.echo == EchoMode::Off) {
        return rules_.learned;
    }
    if (echoes_ > 0) {
        return LineEcho::Echoes;
    }
    // A reply with no echo ahead of it shows a line that does not echo.
    return accepted_ ? LineEcho::Silent : rules_.learned;
}

// An adapter sends each request back once, so only the first copy can be
// its echo. On a line known not to echo, a copy is a reply (a plain
// acknowledgement can repeat the request), whenever it comes.
bool ReplyCollector::StripsEcho() const noexcept {
    if (echoes_ > 0 || copyInDoubt_) {
        return false;
    }
    switch (rules_.echo) {
        case EchoMode::On:
            return true;
        case EchoMode::Off:
            return false;
        case EchoMode::Auto:
            break;
    }
    return rules_.learned != LineEcho::Silent;
}

// A whole copy has come. It is the echo unless it could be the reply on a
// line not known yet: then the next frame, or Decide, settles it.
void ReplyCollector::CopyMatched() {
    if (rules_.echo == EchoMode::Auto && rules_.learned == LineEcho::Unknown &&
        replyLength_ == requestLength_) {
        copyInDoubt_ = true;
        return;
    }
    EchoStripped();
}

// The echo comes first: from the first start byte after the request, the
// bytes are compared with the request's own. A byte that differs ends the
// comparison, and the bytes matched so far go on as the start of a reply
// (a reply begins like its request: start byte, address).
void ReplyCollector::Step(std::uint8_t byte) {
    if (echoState_ == EchoState::Searching) {
        if (byte != frame::kStartByte) {
            ++noise_;
            return;
        }
        if (!StripsEcho()) {
            echoState_ = EchoState::Finished;
            Assemble(byte);
            return;
        }
        echoState_ = EchoState::Matching;
        echoMatched_ = 0;
    }
    if (echoState_ == EchoState::Matching) {
        MatchEcho(byte);
        return;
    }
    Assemble(byte);
}

void ReplyCollector::MatchEcho(std::uint8_t byte) {
    if (byte == request_[echoMatched_]) {
        if (++echoMatched_ == requestLength_) {
            echoState_ = EchoState::Finished;
            CopyMatched();
        }
        return;
    }
    echoState_ = EchoState::Finished;
    for (std::uint8_t i = 0; i < echoMatched_ && !accepted_; ++i) {
        Assemble(request_[i]);
    }
    Assemble(byte);
}

void ReplyCollector::Assemble(std::uint8_t byte) {
    if (accepted_) {
        return;
    }
    if (!assembler_.Started()) {
        if (byte != frame::kStartByte) {
            ++noise_;
            return;
        }
        // A frame after a copy in doubt: the copy was the echo, and this
        // may be the dispenser's answer.
        if (copyInDoubt_) {
            copyInDoubt_ = false;
            EchoStripped();
        }
        // A new candidate overwrites the one set aside before it.
        ReportSetAside();
        verdict_ = -1;
    }
    assembler_.Feed(&byte, 1);
    visible_ = assembler_.Collected();
    if (assembler_.Complete()) {
        Complete();
    }
}

void ReplyCollector::Complete() {
    if (IsEcho()) {
        // Seen whole only when noise with a start byte came ahead of it. A
        // start byte inside the copy begins nothing.
        assembler_.Clear();
        visible_ = 0;
        CopyMatched();
        return;
    }
    SkipReason reason = SkipReason::Rejected;
    std::int16_t verdict = -1;
    const std::int32_t code = Check(reason, verdict);
    verdict_ = verdict;
    if (code == 0) {
        accepted_ = true;
        return;
    }
    ++setAside_;
    foreign_ += reason == SkipReason::Foreign ? 1U : 0U;
    lastCode_ = code;
    asidePending_ = true;
    asideReason_ = reason;
    if (assembler_.NextStart() != 0) {
        ReportSetAside();
        verdict_ = -1;
    }
    if (assembler_.Resync()) {
        visible_ = assembler_.Collected();
    }
}

bool ReplyCollector::IsEcho() const noexcept {
    return StripsEcho() && replyLength_ == requestLength_ &&
           std::memcmp(reply_, request_, replyLength_) == 0;
}

// The dispatcher's own checks come before the validator's: the data length
// byte must account for the length asked for, and the reply must come from
// the address asked. A frame from another address whose checksum holds is
// a reply to another request; one whose checksum fails is the validator's
// to refuse.
std::int32_t ReplyCollector::Check(SkipReason& reason, std::int16_t& verdict) {
    if (replyLength_ >= frame::kReplyOverhead) {
        if (reply_[frame::kReplyDataLength] + frame::kReplyOverhead != replyLength_) {
            reason = SkipReason::WrongLength;
            return Code(Failure::WrongLength);
        }
        const bool otherAddress = requestLength_ > frame::kReplyAddress &&
                                  reply_[frame::kReplyAddress] != request_[frame::kReplyAddress];
        if (rules_.replyAddress && otherAddress &&
            frame::Checksum(reply_ + 1, replyLength_ - 2U) == reply_[replyLength_ - 1U]) {
            reason = SkipReason::Foreign;
            return Code(Failure::ForeignReply);
        }
    }
    reason = SkipReason::Rejected;
    return hooks_.judge == nullptr ? 0
                                   : hooks_.judge(hooks_.context, reply_, replyLength_, verdict);
}

void ReplyCollector::EchoStripped() {
    ++echoes_;
    if (hooks_.skipped != nullptr) {
        hooks_.skipped(hooks_.context, SkipReason::Echo, request_, requestLength_, 0);
    }
}

void ReplyCollector::ReportSetAside() {
    if (!asidePending_) {
        return;
    }
    asidePending_ = false;
    if (hooks_.skipped != nullptr) {
        hooks_.skipped(hooks_.context, asideReason_, reply_, replyLength_, lastCode_);
    }
}

}  // namespace vm30::station
