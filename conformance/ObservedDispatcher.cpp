// The recording dispatcher between the driver and the host's dispatcher.
#include "conformance/ObservedDispatcher.h"

#include <algorithm>

#include "link/FrameLayout.h"

namespace vm30::conformance {

void ObservedDispatcher::Clear() {
    const std::lock_guard guard(mutex_);
    records_.clear();
}

std::vector<ExchangeRecord> ObservedDispatcher::Records() const {
    const std::lock_guard guard(mutex_);
    return records_;
}

// A call that comes before any Transfer gets a blank record to write to. The reference holds only
// until records_ next grows or is cleared, so fetch it again after each unlock.
ExchangeRecord& ObservedDispatcher::Current() {
    if (records_.empty()) {
        records_.emplace_back();
    }
    return records_.back();
}

std::int32_t ObservedDispatcher::Transfer(std::uint8_t channel, const std::uint8_t* frame,
                                          std::uint8_t frameLength, std::uint8_t* reply,
                                          std::uint8_t replyLength) {
    {
        // Released before the inner Transfer, because the validator runs during it and Judge takes
        // the same mutex; holding it would deadlock.
        const std::lock_guard guard(mutex_);
        ExchangeRecord& record = records_.emplace_back();
        // The body begins one byte into the frame. A frame too short to hold a command is recorded
        // as command 0.
        record.command = frameLength > 1 + frame::kBodyCommand ? frame[1 + frame::kBodyCommand] : 0;
        record.replyLength = replyLength;
        inTransfer_ = true;
    }
    std::int32_t result = 0;
    try {
        result = inner_.Transfer(channel, frame, frameLength, reply, replyLength);
    } catch (...) {
        // Clearing inTransfer_ here lets link states asked for after the error count as later
        // ones.
        const std::lock_guard guard(mutex_);
        Current().transferRaised = true;
        inTransfer_ = false;
        throw;
    }
    const std::lock_guard guard(mutex_);
    ExchangeRecord& record = Current();
    record.transferResult = result;
    if (reply != nullptr) {
        // replyLength is at most 255, so the copy fits the 256-byte array. The bytes are kept even
        // when the result is a failure code.
        std::copy_n(reply, replyLength, record.reply.begin());
    }
    inTransfer_ = false;
    return result;
}

std::int32_t ObservedDispatcher::GetLastFailure(std::uint8_t channel) {
    const std::int32_t code = inner_.GetLastFailure(channel);
    const std::lock_guard guard(mutex_);
    Current().lastFailure = code;
    return code;
}

void ObservedDispatcher::SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) {
    {
        const std::lock_guard guard(mutex_);
        Current().verdict = verdict;
    }
    inner_.SetReplyStatus(channel, verdict);
}

std::uint8_t ObservedDispatcher::GetLinkState(std::uint8_t channel) {
    const std::uint8_t state = inner_.GetLinkState(channel);
    const std::lock_guard guard(mutex_);
    // judging_ is tested first because the validator runs while inTransfer_ is also set. A query
    // during Transfer but outside the validator is recorded nowhere.
    if (judging_) {
        Current().judgedLinkState = state;
    } else if (!inTransfer_) {
        Current().linkStateAfter = state;
    }
    return state;
}

std::int32_t ObservedDispatcher::Configure(std::uint8_t channel, std::int32_t mode,
                                           std::int32_t speed) {
    return inner_.Configure(channel, mode, speed);
}

void ObservedDispatcher::SetValidator(std::uint8_t channel, ReplyValidator validator) {
    {
        // Stored before the thunk is installed, so the first judgement already finds it. The thunk
        // carries a pointer to this object, which must outlive its use by the inner dispatcher.
        const std::lock_guard guard(mutex_);
        driverValidator_ = validator;
    }
    inner_.SetValidator(channel, ReplyValidator(&ObservedDispatcher::ValidatorThunk, this));
}

void ObservedDispatcher::SetSettingsHandler(std::uint8_t channel, LineSettingsHandler handler) {
    inner_.SetSettingsHandler(channel, handler);
}

bool ObservedDispatcher::ValidatorThunk(void* object, std::uint8_t channel,
                                        const std::uint8_t* received, std::uint32_t reserved1,
                                        const std::uint8_t& receivedCount,
                                        std::uint32_t reserved2) {
    return static_cast<ObservedDispatcher*>(object)->Judge(channel, received, reserved1,
                                                           receivedCount, reserved2);
}

bool ObservedDispatcher::Judge(std::uint8_t channel, const std::uint8_t* received,
                               std::uint32_t reserved1, const std::uint8_t& receivedCount,
                               std::uint32_t reserved2) {
    ReplyValidator validator;
    {
        const std::lock_guard guard(mutex_);
        // Copied under the lock and called without it, since the validator's own SetReplyStatus
        // and GetLinkState calls lock the mutex again.
        validator = driverValidator_;
        ++Current().validatorCalls;
        judging_ = true;
    }
    bool accepted = false;
    try {
        accepted = validator(channel, received, reserved1, receivedCount, reserved2);
    } catch (...) {
        // Without this reset, later link states would be booked as seen by the validator.
        const std::lock_guard guard(mutex_);
        judging_ = false;
        throw;
    }
    const std::lock_guard guard(mutex_);
    judging_ = false;
    Current().validatorAccepted = accepted;
    return accepted;
}

}  // namespace vm30::conformance
