// The simulator's receive path on arbitrary byte streams cut into arbitrary
// chunks: the request parser and the dispenser line behind it.
//
// Invariants:
//  - every frame the parser hands out is whole: start byte, data length
//    within the protocol's largest request, checksum holding;
//  - what it keeps of a partial frame stays below one largest frame, so an
//    endless noisy line never grows it;
//  - its frame counter matches the frames handed out;
//  - requests sent whole between noise bytes (noise without a start byte)
//    come out exactly as sent, in order, however the stream is cut;
//  - every reply the line gives is a well-formed reply frame to the
//    request it answers, with the data length of that command.
//
// Input: mode byte, clock step byte, then pairs of (chunk length, bytes).
// In the framed mode the bytes describe requests and noise instead.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "link/FrameLayout.h"
#include "protocol/Commands.h"
#include "simulator/Clock.h"
#include "simulator/Line.h"
#include "simulator/RequestParser.h"

namespace {

using vm30::frame::kStartByte;
using vm30::protocol::ChecksumHolds;
using vm30::protocol::FrameSize;
using vm30::sim::RequestParser;

using Frame = std::vector<std::uint8_t>;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "simulator invariant broken: %s\n", what);
    std::abort();
}

void Require(bool condition, const char* what) {
    if (!condition) {
        Fail(what);
    }
}

void CheckFrame(const Frame& frame) {
    Require(frame.size() >= FrameSize(0) && frame[0] == kStartByte,
            "a frame without its start byte or header");
    Require(frame[3] <= RequestParser::kMaxRequestData, "a frame longer than any request");
    Require(frame.size() == FrameSize(frame[3]), "a frame whose size is not its length");
    Require(ChecksumHolds(frame), "a frame whose checksum does not hold");
}

// A request of the protocol from the input: a command of the table, an
// address byte (mostly of a dispenser on the line), data bytes that are
// never a start byte, as the protocol's packed decimal data never is.
Frame MakeRequest(FuzzedDataProvider& in) {
    const auto& info = vm30::protocol::kCommands[in.ConsumeIntegralInRange<std::size_t>(
        0, vm30::protocol::kCommands.size() - 1)];
    Frame frame{kStartByte, vm30::protocol::AddressByte(in.ConsumeIntegralInRange<int>(0, 33)),
                info.code, info.requestData};
    for (unsigned i = 0; i < info.requestData; ++i) {
        auto byte = in.ConsumeIntegral<std::uint8_t>();
        frame.push_back(byte == kStartByte ? 0x99 : byte);
    }
    frame.push_back(vm30::frame::Checksum(frame.data() + 1, frame.size() - 1));
    return frame;
}

void CheckReply(const vm30::sim::Reply& reply, const Frame* request) {
    const auto& bytes = reply.bytes;
    Require(bytes.size() >= FrameSize(0) && bytes[0] == kStartByte, "a reply without header");
    Require(bytes.size() == FrameSize(bytes[3]), "a reply whose size is not its length");
    Require(ChecksumHolds(bytes), "a reply whose checksum does not hold");
    Require((bytes[2] & vm30::protocol::kReplyFlag) != 0, "a reply without the reply flag");
    if (request != nullptr) {
        const auto* info = vm30::protocol::FindCommand((*request)[2]);
        Require(info != nullptr, "a reply to an unknown command");
        Require(
            bytes[1] == (*request)[1] && bytes[2] == ((*request)[2] | vm30::protocol::kReplyFlag),
            "a reply that does not echo its request's header");
        Require(bytes[3] == info->replyData, "a reply with another data length than its command's");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool framed = in.ConsumeBool();
    const auto step = std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 2000));

    // The stream and, in the framed mode, the requests hidden in it.
    std::vector<std::uint8_t> stream;
    std::vector<Frame> sent;
    std::vector<std::size_t> cuts;
    while (in.remaining_bytes() > 0 && stream.size() < 4096) {
        if (framed) {
            const auto noise = in.ConsumeIntegralInRange<std::size_t>(0, 8);
            for (std::size_t i = 0; i < noise; ++i) {
                const auto byte = in.ConsumeIntegral<std::uint8_t>();
                stream.push_back(byte == kStartByte ? 0x00 : byte);
            }
            sent.push_back(MakeRequest(in));
            stream.insert(stream.end(), sent.back().begin(), sent.back().end());
        } else {
            const auto length = in.ConsumeIntegralInRange<std::size_t>(1, 64);
            for (std::size_t i = 0; i < length && in.remaining_bytes() > 0; ++i) {
                stream.push_back(in.ConsumeIntegral<std::uint8_t>());
            }
        }
        cuts.push_back(stream.size());
    }

    vm30::sim::ManualClock clock;
    vm30::sim::LineConfig config;
    config.timeFactor = 50.0;
    vm30::sim::DispenserLine line(config, clock);
    vm30::sim::DispenserLine handled(config, clock);
    RequestParser parser;
    std::vector<Frame> frames;
    std::size_t from = 0;
    // Cut points: where the stream was built in pieces, so that frames are
    // split across chunks in every way the input finds.
    for (const std::size_t to : cuts) {
        const std::span<const std::uint8_t> chunk(stream.data() + from, to - from);
        const std::size_t before = frames.size();
        parser.Feed(chunk, frames);
        Require(parser.Pending() < FrameSize(RequestParser::kMaxRequestData),
                "the parser keeps more than one frame's worth of bytes");
        for (std::size_t i = before; i < frames.size(); ++i) {
            CheckFrame(frames[i]);
            const auto reply = handled.Handle(frames[i]);
            if (reply) {
                CheckReply(*reply, &frames[i]);
            }
        }
        for (const auto& reply : line.Process(chunk)) {
            CheckReply(reply, nullptr);
        }
        clock.Advance(step);
        from = to;
    }
    Require(parser.Stats().frames == frames.size(), "frame counter differs from frames handed out");
    Require(line.Counters().replies <= line.ParserCounters().frames, "more replies than requests");
    if (framed) {
        Require(frames == sent, "requests between noise bytes not recovered exactly");
    }
    return 0;
}
