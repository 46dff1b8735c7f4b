// The reply assembly on its own: noise before the start byte is dropped, the
// reply is collected up to the expected count and not one byte further,
// whatever chunks the line delivers it in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "dispatcher/ReplyAssembler.h"

namespace vm30::station {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct StreamCase {
    std::string name;
    Bytes stream;
    std::uint8_t expected;
    Bytes reply;         // what the buffer must hold
    std::size_t noise;   // bytes dropped before the start byte
    std::size_t unread;  // bytes of the stream the line must never hand over
    bool complete;
};

// A 20-byte reply whose data would show any byte out of place.
Bytes LongestReply() {
    Bytes reply{0xAA};
    for (std::uint8_t i = 1; i < 20; ++i) {
        reply.push_back(i);
    }
    return reply;
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const std::vector<StreamCase> kStreams = {
    {"clean", {0xAA, 0x01, 0x02, 0x03, 0x04}, 5, {0xAA, 0x01, 0x02, 0x03, 0x04}, 0, 0, true},
    {"noise_before_start",
     {0x00, 0xFF, 0x55, 0xAA, 0x01, 0x02, 0x03, 0x04},
     5,
     {0xAA, 0x01, 0x02, 0x03, 0x04},
     3,
     0,
     true},
    {"start_byte_inside_reply_is_data",
     {0xAA, 0xAA, 0x00, 0x01, 0xAA},
     5,
     {0xAA, 0xAA, 0x00, 0x01, 0xAA},
     0,
     0,
     true},
    {"bytes_after_the_reply_are_left",
     {0x13, 0xAA, 0x10, 0x20, 0x30, 0x99, 0x98, 0xAA},
     4,
     {0xAA, 0x10, 0x20, 0x30},
     1,
     3,
     true},
    {"noise_only", {0x01, 0x02, 0x03, 0x55}, 5, {}, 4, 0, false},
    {"reply_cut_short", {0x00, 0xAA, 0x01}, 5, {0xAA, 0x01}, 1, 0, false},
    {"nothing_expected", {0xAA, 0x01}, 0, {}, 0, 2, true},
    {"longest_reply", LongestReply(), 20, LongestReply(), 0, 0, true},
};

struct Chunking {
    std::string name;
    std::size_t chunk;  // largest chunk the line delivers at once
};

const std::vector<Chunking> kChunkings = {
    {"byte_by_byte", 1}, {"pairs", 2}, {"threes", 3}, {"all_at_once", 256}};

void PrintTo(const Chunking& c, std::ostream* os) { *os << c.name; }

class SerialDispatcherAssemblyStreams
    : public ::testing::TestWithParam<std::tuple<StreamCase, Chunking>> {};

// Reads the stream the way the dispatcher reads a line: never more than the
// assembler wants, never more than the line has at once.
TEST_P(SerialDispatcherAssemblyStreams, CollectsTheReplyAndNothingBeyondIt) {
    const auto& [c, chunking] = GetParam();
    std::array<std::uint8_t, 64> buffer{};
    buffer.fill(0xEE);  // untouched bytes stay 0xEE
    ReplyAssembler assembler(buffer.data(), c.expected);

    std::size_t position = 0;
    while (!assembler.Complete() && position < c.stream.size()) {
        const std::size_t take =
            std::min({assembler.Wanted(), chunking.chunk, c.stream.size() - position});
        const std::size_t used = assembler.Feed(c.stream.data() + position, take);
        ASSERT_EQ(used, take) << "a chunk no larger than Wanted() is used whole";
        position += used;
    }

    EXPECT_EQ(assembler.Complete(), c.complete);
    EXPECT_EQ(assembler.NoiseDiscarded(), c.noise);
    EXPECT_EQ(assembler.Started(), !c.reply.empty());
    ASSERT_EQ(assembler.Collected(), c.reply.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + assembler.Collected()), c.reply);
    EXPECT_TRUE(std::all_of(buffer.begin() + assembler.Collected(), buffer.end(),
                            [](std::uint8_t b) { return b == 0xEE; }))
        << "no byte written past the collected reply";
    EXPECT_EQ(c.stream.size() - position, c.unread);
}

INSTANTIATE_TEST_SUITE_P(Streams, SerialDispatcherAssemblyStreams,
                         ::testing::Combine(::testing::ValuesIn(kStreams),
                                            ::testing::ValuesIn(kChunkings)),
                         [](const auto& param) {
                             return std::get<0>(param.param).name + "_" +
                                    std::get<1>(param.param).name;
                         });

// A caller that hands over more than Wanted() (a line that delivered extra
// bytes) gets back how many were used, and the buffer is never overrun.
TEST(SerialDispatcherAssembly, OversizedChunkIsUsedOnlyUpToTheExpectedCount) {
    const Bytes stream = {0x01, 0xAA, 0x02, 0x03, 0x04, 0x05, 0x06};
    std::array<std::uint8_t, 8> buffer{};
    buffer.fill(0xEE);
    ReplyAssembler assembler(buffer.data(), 3);

    EXPECT_EQ(assembler.Feed(stream.data(), stream.size()), 4U);
    EXPECT_TRUE(assembler.Complete());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), (Bytes{0xAA, 0x02, 0x03, 0xEE}));
    EXPECT_EQ(assembler.Feed(stream.data() + 4, 3), 0U) << "a complete reply takes nothing";
    EXPECT_EQ(assembler.Wanted(), 0U);
}

}  // namespace
}  // namespace vm30::station
