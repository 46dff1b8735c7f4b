// The frame exchange every dispenser command goes through, the reply
// validator and the line-settings callback.
#include <cstddef>
#include <cstdint>

#include "driver/Messages.h"
#include "driver/VM30.h"
#include "link/FrameLayout.h"

namespace vm30 {

namespace {

constexpr std::int32_t kLineMode = 11;
constexpr std::int32_t kLineSpeed = 4800;

// Verdict codes reported through SetReplyStatus.
constexpr std::uint8_t kVerdictAccepted = 0x00;
constexpr std::uint8_t kVerdictBadChecksum = 0xDE;
constexpr std::uint8_t kVerdictBadStart = 0xDF;
constexpr std::uint8_t kVerdictNoLink = 0xF6;

}  // namespace

std::int32_t TVM30::Exchange(std::uint8_t channel, std::uint8_t* body, std::uint8_t requestLength,
                             std::uint8_t replyLength) {
    // A longer body has no 8-bit frame length and would not fit the buffer.
    if (requestLength > frame::kMaxBodyLength) {
        throw Exception(text::kBodyTooLong);
    }
    // Length-prefixed frame buffer: byte 0 is the frame length, the frame
    // follows. Only the frame is sent.
    std::uint8_t buffer[256];
    std::uint8_t* const request = buffer + 1;
    request[0] = frame::kStartByte;
    for (unsigned i = 0; i < requestLength; ++i) {
        request[1 + i] = body[i];
    }
    request[requestLength + 1U] = frame::Checksum(body, requestLength);
    buffer[0] = static_cast<std::uint8_t>(requestLength + frame::kRequestOverhead);

    Port->SetValidator(channel, ReplyValidator(&TVM30::ReplyValidatorThunk, this));

    std::int32_t result = 0;
    try {
        result = Port->Transfer(channel, request, buffer[0], body, replyLength);
        const std::uint8_t linkState = Port->GetLinkState(channel);
        // A channel outside 1..20 has no entry to store it in.
        if (channel >= 1 && channel <= kChannelCount) {
            LinkStates[channel - 1] = linkState;
        }
    } catch (const Exception&) {
        // The dispatcher reports what went wrong through its failure code.
        result = Port->GetLastFailure(channel);
    }
    return result;
}

bool TVM30::ReplyValidatorThunk(void* object, std::uint8_t channel, const std::uint8_t* received,
                                std::uint32_t, const std::uint8_t& receivedCount, std::uint32_t) {
    return static_cast<const TVM30*>(object)->ValidateReply(channel, received, receivedCount);
}

bool TVM30::ValidateReply(std::uint8_t channel, const std::uint8_t* received,
                          std::uint8_t receivedCount) const {
    std::uint8_t verdict = kVerdictAccepted;
    if (Port->GetLinkState(channel) != 1 || receivedCount < frame::kMinJudgedReply) {
        verdict = kVerdictNoLink;
    } else if (received[frame::kReplyStart] != frame::kStartByte) {
        verdict = kVerdictBadStart;
    } else {
        const unsigned dataLength = received[frame::kReplyDataLength];
        // A declared length that runs past the received bytes cannot carry a
        // valid checksum; judge it without reading beyond them.
        const std::size_t checksumAt = frame::kReplyData + dataLength;
        const bool checksumHolds =
            checksumAt < receivedCount &&
            frame::Checksum(received + frame::kReplyAddress, checksumAt - frame::kReplyAddress) ==
                received[checksumAt];
        if (!checksumHolds) {
            verdict = kVerdictBadChecksum;
        }
    }
    Port->SetReplyStatus(channel, verdict);
    return verdict == kVerdictAccepted;
}

std::int32_t TVM30::ApplyLineSettingsThunk(void* object, std::uint8_t channel) {
    return static_cast<const TVM30*>(object)->ApplyLineSettings(channel);
}

std::int32_t TVM30::ApplyLineSettings(std::uint8_t channel) const {
    return Port->Configure(channel, kLineMode, kLineSpeed);
}

// The channel is handed to the dispatcher as it is: no driver state is read
// or written here, so there is nothing to check.
std::int32_t TVM30::OpenChannel(std::int32_t channel) {
    const auto line = static_cast<std::uint8_t>(channel);
    Port->SetSettingsHandler(line, LineSettingsHandler(&TVM30::ApplyLineSettingsThunk, this));
    return Port->Configure(line, kLineMode, kLineSpeed);
}

}  // namespace vm30
