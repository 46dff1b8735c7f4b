// The reply validator on arbitrary bytes, received counts and link states,
// reached as a dispatcher reaches it: through the validator that Exchange
// registers. The received bytes sit in a heap block of exactly the received
// count, so AddressSanitizer reports any read past them.
//
// Input: link state, channel, received count, then the received bytes
// (zero-padded up to the count).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/LocalDriver.h"
#include "driver/VM30.h"
#include "link/FrameLayout.h"

namespace {

using vm30::LineSettingsHandler;
using vm30::PortDispatcher;
using vm30::ReplyValidator;
namespace frame = vm30::frame;

constexpr std::uint8_t kAccepted = 0x00;
constexpr std::uint8_t kBadChecksum = 0xDE;
constexpr std::uint8_t kBadStart = 0xDF;
constexpr std::uint8_t kNoLink = 0xF6;
constexpr int kAnyRejection = -1;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "reply validator invariant broken: %s\n", what);
    std::abort();
}

// The verdict the validator owes, or kAnyRejection where a declared data
// length runs past the received bytes (any rejecting verdict will do there).
int ExpectedVerdict(std::uint8_t linkState, const std::uint8_t* bytes, unsigned count) {
    if (linkState != 1 || count < frame::kMinJudgedReply) {
        return kNoLink;
    }
    if (bytes[frame::kReplyStart] != frame::kStartByte) {
        return kBadStart;
    }
    const unsigned dataLength = bytes[frame::kReplyDataLength];
    if (dataLength + frame::kReplyOverhead > count) {
        return kAnyRejection;
    }
    // Everything after the start byte, checksum included, sums to 0.
    unsigned sum = 0;
    for (unsigned i = 1; i < dataLength + frame::kReplyOverhead; ++i) {
        sum += bytes[i];
    }
    return (sum & 0xFFU) == 0 ? kAccepted : kBadChecksum;
}

class ValidatorProbe final : public PortDispatcher {
public:
    std::uint8_t linkState = 1;
    const std::uint8_t* received = nullptr;
    std::uint8_t receivedCount = 0;
    std::uint8_t channel = 0;
    bool judged = false;

    std::int32_t Transfer(std::uint8_t line, const std::uint8_t* /*frame*/,
                          std::uint8_t /*frameLength*/, std::uint8_t* /*reply*/,
                          std::uint8_t /*replyLength*/) override {
        if (!validator_) {
            Fail("no validator registered before the transfer");
        }
        // Exactly as many bytes as the count says, in a block of their own.
        auto* block = static_cast<std::uint8_t*>(std::malloc(receivedCount));
        if (receivedCount != 0) {
            std::memcpy(block, received, receivedCount);
        }
        verdicts_ = 0;
        const std::uint8_t count = receivedCount;
        const bool accepted = validator_(line, block, 0xDEADBEEF, count, 0xFEEDFACE);
        if (verdicts_ != 1) {
            Fail("not exactly one verdict per judged reply");
        }
        if (accepted != (verdict_ == kAccepted)) {
            Fail("result disagrees with the verdict reported");
        }
        const int expected = ExpectedVerdict(linkState, block, count);
        if (expected == kAnyRejection) {
            if (verdict_ != kBadChecksum && verdict_ != kBadStart && verdict_ != kNoLink) {
                Fail("overlong data length not rejected with a known verdict");
            }
        } else if (verdict_ != expected) {
            Fail("wrong verdict");
        }
        std::free(block);
        judged = true;
        return 0;
    }
    std::int32_t GetLastFailure(std::uint8_t /*line*/) override { return 1; }
    void SetReplyStatus(std::uint8_t line, std::uint8_t verdict) override {
        if (line != channel) {
            Fail("verdict reported for another channel");
        }
        ++verdicts_;
        verdict_ = verdict;
    }
    std::uint8_t GetLinkState(std::uint8_t line) override {
        if (line != channel) {
            Fail("link state asked for another channel");
        }
        return linkState;
    }
    std::int32_t Configure(std::uint8_t /*line*/, std::int32_t /*mode*/,
                           std::int32_t /*speed*/) override {
        return 0;
    }
    void SetValidator(std::uint8_t /*line*/, ReplyValidator validator) override {
        validator_ = validator;
    }
    void SetSettingsHandler(std::uint8_t /*line*/, LineSettingsHandler /*handler*/) override {}

private:
    ReplyValidator validator_;
    int verdicts_ = 0;
    std::uint8_t verdict_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    ValidatorProbe probe;
    probe.linkState = data[0];
    probe.channel = data[1];
    probe.receivedCount = data[2];
    std::uint8_t bytes[256] = {};
    const std::size_t available = size - 3 < 256 ? size - 3 : 256;
    std::memcpy(bytes, data + 3, available);
    probe.received = bytes;

    vm30::internal::LocalDriver driver(0x02, 0, &probe);
    // The longest reply in use: the transaction data.
    std::uint8_t body[frame::lengths::kTransactionReply] = {0x07, 0x01, 0x00};
    static_cast<void>(
        driver.Exchange(probe.channel, body, frame::lengths::kTransactionRequest, sizeof body));
    if (!probe.judged) {
        Fail("the registered validator was never reached");
    }
    return 0;
}
