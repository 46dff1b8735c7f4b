// A port dispatcher for tests: it records every call the driver makes and
// answers Transfer from a script of steps (result code, reply bytes, whether
// to run the registered validator, or an error to raise). With no step
// scripted it answers with a valid reply frame of the asked length whose
// data bytes are zero. Recording uses fixed storage reserved up front, so a
// test can count the driver's own heap use around it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "link/FrameLayout.h"
#include "link/PortDispatcher.h"
#include "runtime/Exception.h"
#include "support/Frames.h"

namespace vm30::test {

enum class Op : std::uint8_t {
    Transfer,
    GetLastFailure,
    SetReplyStatus,
    GetLinkState,
    Configure,
    SetValidator,
    SetSettingsHandler,
};

struct Call {
    Op op{};
    std::uint8_t channel = 0;
    std::array<std::uint8_t, 256> frame{};  // Transfer: the frame sent
    std::uint8_t frameLength = 0;
    std::uint8_t replyLength = 0;
    std::uint8_t verdict = 0;                    // SetReplyStatus
    std::int32_t mode = 0;                       // Configure
    std::int32_t speed = 0;                      // Configure
    const std::uint8_t* framePointer = nullptr;  // Transfer: where the frame was read
    const std::uint8_t* replyBuffer = nullptr;   // Transfer: where the reply was written
    void* boundObject = nullptr;  // SetValidator, SetSettingsHandler: the callback's object

    [[nodiscard]] std::vector<std::uint8_t> Frame() const {
        return {frame.begin(), frame.begin() + frameLength};
    }
};

// DerivedException raises an ESerialIO, a descendant of the driver's Exception.
enum class Raise : std::uint8_t { Nothing, DriverException, ForeignObject, DerivedException };

// Raises what `raise` names; `what` becomes the message.
inline void RaiseScripted(Raise raise, const char* what) {
    switch (raise) {
        case Raise::Nothing:
            return;
        case Raise::DriverException:
            throw Exception(what);
        case Raise::DerivedException:
            throw ESerialIO(what);
        case Raise::ForeignObject:
            throw std::runtime_error(what);
    }
}

struct Step {
    std::int32_t result = 0;
    // Reply bytes written into the caller's buffer (at most replyLength).
    std::optional<std::vector<std::uint8_t>> reply;
    bool callValidator = false;
    std::optional<std::uint8_t> receivedCount;  // default: bytes written
    Raise raise = Raise::Nothing;
    // The link state the dispatcher reports from this transfer on (also to
    // the validator during it); unset keeps the current one.
    std::optional<std::uint8_t> linkState;
};

// Header bytes of the replies QueueData scripts; the driver reads neither.
inline constexpr std::uint8_t kScriptedReplyAddress = 0x01;
inline constexpr std::uint8_t kScriptedReplyCommand = 0x00;

class ScriptedDispatcher final : public PortDispatcher {
public:
    ScriptedDispatcher() { calls.reserve(256); }

    std::deque<Step> script;
    std::vector<Call> calls;
    std::uint8_t linkState = 1;
    bool linkStateRaises = false;
    std::int32_t lastFailure = 99;
    std::int32_t configureResult = 0;
    ReplyValidator validator;
    LineSettingsHandler settingsHandler;
    std::optional<bool> lastValidatorResult;
    // Errors raised by the other operations (Nothing by default).
    Raise setValidatorRaise = Raise::Nothing;
    Raise lastFailureRaise = Raise::Nothing;
    Raise linkStateRaise = Raise::Nothing;  // used when linkStateRaises is false
    Raise replyStatusRaise = Raise::Nothing;
    Raise configureRaise = Raise::Nothing;
    Raise settingsHandlerRaise = Raise::Nothing;

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        Call& call = Record(Op::Transfer, channel);
        for (unsigned i = 0; i < frameLength; ++i) {
            call.frame[i] = frame[i];
        }
        call.frameLength = frameLength;
        call.replyLength = replyLength;
        call.framePointer = frame;
        call.replyBuffer = reply;

        // Moved, not copied: taking a step allocates nothing.
        Step step;
        if (!script.empty()) {
            step = std::move(script.front());
            script.pop_front();
        }
        if (step.linkState) {
            linkState = *step.linkState;
        }
        if (step.raise == Raise::DriverException) {
            throw Exception("scripted transfer failure");
        }
        if (step.raise == Raise::ForeignObject) {
            throw std::runtime_error("scripted foreign error");
        }
        RaiseScripted(step.raise, "scripted transfer failure");
        std::uint8_t written = 0;
        if (step.reply) {
            for (std::size_t i = 0; i < step.reply->size() && i < replyLength; ++i) {
                reply[i] = (*step.reply)[i];
                ++written;
            }
        } else if (replyLength >= frame::kReplyOverhead) {
            written = WriteDefaultReply(frame, reply, replyLength);
        }
        if (step.callValidator && validator) {
            const std::uint8_t count = step.receivedCount.value_or(written);
            lastValidatorResult = validator(channel, reply, 0, count, 0);
        }
        return step.result;
    }

    std::int32_t GetLastFailure(std::uint8_t channel) override {
        Record(Op::GetLastFailure, channel);
        RaiseScripted(lastFailureRaise, "scripted last failure error");
        return lastFailure;
    }

    void SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) override {
        Record(Op::SetReplyStatus, channel).verdict = verdict;
        RaiseScripted(replyStatusRaise, "scripted reply status error");
    }

    std::uint8_t GetLinkState(std::uint8_t channel) override {
        Record(Op::GetLinkState, channel);
        if (linkStateRaises) {
            throw Exception("scripted link state failure");
        }
        RaiseScripted(linkStateRaise, "scripted link state failure");
        return linkState;
    }

    std::int32_t Configure(std::uint8_t channel, std::int32_t mode, std::int32_t speed) override {
        Call& call = Record(Op::Configure, channel);
        call.mode = mode;
        call.speed = speed;
        RaiseScripted(configureRaise, "scripted configure error");
        return configureResult;
    }

    void SetValidator(std::uint8_t channel, ReplyValidator newValidator) override {
        Record(Op::SetValidator, channel).boundObject = newValidator.Object();
        RaiseScripted(setValidatorRaise, "scripted set validator error");
        validator = newValidator;
    }

    void SetSettingsHandler(std::uint8_t channel, LineSettingsHandler handler) override {
        Record(Op::SetSettingsHandler, channel).boundObject = handler.Object();
        RaiseScripted(settingsHandlerRaise, "scripted set settings handler error");
        settingsHandler = handler;
    }

    // Helpers for assertions.
    [[nodiscard]] std::vector<Op> Ops() const {
        std::vector<Op> ops;
        for (const auto& call : calls) {
            ops.push_back(call.op);
        }
        return ops;
    }
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> SentFrames() const {
        std::vector<std::vector<std::uint8_t>> frames;
        for (const auto& call : calls) {
            if (call.op == Op::Transfer) {
                frames.push_back(call.Frame());
            }
        }
        return frames;
    }
    [[nodiscard]] std::vector<std::uint8_t> Verdicts() const {
        std::vector<std::uint8_t> verdicts;
        for (const auto& call : calls) {
            if (call.op == Op::SetReplyStatus) {
                verdicts.push_back(call.verdict);
            }
        }
        return verdicts;
    }
    [[nodiscard]] std::size_t TransferCount() const { return SentFrames().size(); }

    // A scripted reply with these data bytes, returning 0.
    void QueueData(const std::vector<std::uint8_t>& data) {
        Step step;
        step.reply = ReplyFrame(kScriptedReplyAddress, kScriptedReplyCommand, data);
        script.push_back(step);
    }
    // The same, with the link state the dispatcher then reports.
    void QueueData(const std::vector<std::uint8_t>& data, std::uint8_t linkStateAfter) {
        Step step;
        step.reply = ReplyFrame(kScriptedReplyAddress, kScriptedReplyCommand, data);
        step.linkState = linkStateAfter;
        script.push_back(step);
    }

private:
    Call& Record(Op op, std::uint8_t channel) {
        if (calls.size() == calls.capacity()) {
            throw std::logic_error("ScriptedDispatcher: call log full; raise its reserve");
        }
        calls.push_back(Call{});
        calls.back().op = op;
        calls.back().channel = channel;
        return calls.back();
    }

    // Written in place, not through ReplyFrame: the default reply allocates
    // nothing, so heap counts around a transfer see only the driver's.
    static std::uint8_t WriteDefaultReply(const std::uint8_t* request, std::uint8_t* reply,
                                          std::uint8_t replyLength) {
        const auto dataLength = static_cast<std::uint8_t>(replyLength - frame::kReplyOverhead);
        reply[frame::kReplyStart] = frame::kStartByte;
        reply[frame::kReplyAddress] = request[1 + frame::kBodyAddress];
        reply[frame::kReplyCommand] = request[1 + frame::kBodyCommand];
        reply[frame::kReplyDataLength] = dataLength;
        for (unsigned i = 0; i < dataLength; ++i) {
            reply[frame::kReplyData + i] = 0;
        }
        const std::size_t checksumAt = frame::kReplyData + dataLength;
        reply[checksumAt] = frame::Checksum(reply + frame::kReplyAddress, checksumAt - 1);
        return replyLength;
    }
};

}  // namespace vm30::test
