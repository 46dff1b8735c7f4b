// The serial dispatcher's reply assembly on arbitrary byte streams, fed in
// arbitrary chunks as a line delivers them: noise before the start byte is
// dropped, the reply is collected from the start byte on, and not one byte
// beyond the expected count is written or taken. The reply buffer is a heap
// block of exactly the expected size, so a write past it is reported.
//
// The result is compared with the plain reading of the stream: the reply is
// the expected number of bytes from the first start byte on (or as many as
// there are), and the noise is everything before that start byte.
//
// Input: expected reply length, then (chunk length, bytes) pieces.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dispatcher/ReplyAssembler.h"
#include "link/FrameLayout.h"

namespace {

using vm30::station::ReplyAssembler;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "reply assembly invariant broken: %s\n", what);
    std::abort();
}

void Require(bool condition, const char* what) {
    if (!condition) {
        Fail(what);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto expected = in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
    // Like the dispatcher, read only what the assembler still wants, or
    // offer more than it wants to see that it takes no more.
    const bool overOffer = in.ConsumeBool();

    auto* reply = static_cast<std::uint8_t*>(std::malloc(expected));
    ReplyAssembler assembler(reply, expected);
    std::vector<std::uint8_t> stream;
    std::size_t used = 0;
    while (in.remaining_bytes() > 0 && stream.size() < 2048) {
        auto length = in.ConsumeIntegralInRange<std::size_t>(1, 300);
        if (!overOffer && assembler.Wanted() != 0) {
            length = std::min(length, assembler.Wanted());
        }
        const std::size_t at = stream.size();
        for (std::size_t i = 0; i < length && in.remaining_bytes() > 0; ++i) {
            stream.push_back(in.ConsumeIntegral<std::uint8_t>());
        }
        const std::size_t offered = stream.size() - at;
        const std::size_t wantedBefore = assembler.Wanted();
        const bool startedBefore = assembler.Started();
        const std::size_t taken = assembler.Feed(stream.data() + at, offered);
        Require(taken <= offered, "took more bytes than offered");
        if (startedBefore) {
            Require(taken == std::min(offered, wantedBefore),
                    "a started reply did not take exactly what it still wanted");
        }
        if (!assembler.Complete()) {
            Require(taken == offered, "an incomplete reply left offered bytes unused");
        }
        used += taken;
        Require(assembler.Collected() <= expected, "collected more than expected");
        Require(assembler.Wanted() == static_cast<std::size_t>(expected - assembler.Collected()),
                "wanted count disagrees with what is collected");
    }

    // The plain reading of the stream.
    const auto start = std::find(stream.begin(), stream.end(), vm30::frame::kStartByte);
    const auto noise = static_cast<std::size_t>(start - stream.begin());
    const std::size_t replyBytes =
        std::min<std::size_t>(expected, static_cast<std::size_t>(stream.end() - start));
    Require(assembler.NoiseDiscarded() == noise, "noise count differs from the bytes before 0xAA");
    Require(assembler.Collected() == replyBytes, "collected count differs from the stream");
    Require(assembler.Started() == (replyBytes > 0), "started without a start byte, or not");
    Require(assembler.Complete() == (replyBytes == expected), "complete flag wrong");
    Require(used == noise + replyBytes, "bytes used differ from noise plus reply");
    Require(replyBytes == 0 || std::memcmp(reply, &*start, replyBytes) == 0,
            "reply bytes differ from the stream from its start byte on");
    std::free(reply);
    return 0;
}
