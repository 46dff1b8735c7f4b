// Request frames cut out of a byte stream: split arrivals, noise, bad
// checksums and stray start bytes, and the whole receive path of a line.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "simulator/Line.h"
#include "simulator/RequestParser.h"
#include "support/CaseName.h"
#include "support/Frames.h"

namespace vm30::sim {
namespace {

using test::Bytes;

const Bytes kState7 = test::RequestFrame({0x07, 0x0F, 0x00});
const Bytes kPrice12 = test::RequestFrame({0x12, 0x1C, 0x02, 0x67, 0x45});
// The state request with its checksum off by one.
const Bytes kBadState7 = {0xAA, 0x07, 0x0F, 0x00, static_cast<std::uint8_t>(kState7.back() + 1U)};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

struct StreamCase {
    const char* what;
    Bytes stream;
    std::vector<Bytes> frames;
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.what; }

class StreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamTest, FramesComeOutWholeAndInOrder) {
    const auto& c = GetParam();
    // Fed at once, and byte by byte: the result must not depend on how
    // the bytes arrive.
    for (const bool bytewise : {false, true}) {
        RequestParser parser;
        std::vector<Bytes> frames;
        if (bytewise) {
            for (const std::uint8_t b : c.stream) {
                parser.Feed(std::span(&b, 1), frames);
            }
        } else {
            parser.Feed(c.stream, frames);
        }
        EXPECT_EQ(frames, c.frames) << c.what << (bytewise ? " (byte by byte)" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamTest,
    ::testing::Values(
        StreamCase{"one frame", kState7, {kState7}},
        StreamCase{"two frames back to back", Join({kState7, kPrice12}), {kState7, kPrice12}},
        StreamCase{"noise before", Join({{0x00, 0x13, 0xFF}, kState7}), {kState7}},
        StreamCase{"bad checksum, then a good frame", Join({kBadState7, kState7}), {kState7}},
        StreamCase{
            "stray start byte with a long length", Join({{0xAA, 0x07, 0x0F}, kState7}), {kState7}},
        // The stray start byte claims 7 data bytes; the frame after it is
        // complete before those would be.
        StreamCase{
            "frame cut short, then a whole one", Join({{0xAA, 0x07, 0x07}, kState7}), {kState7}},
        StreamCase{
            "length above any request", Join({{0xAA, 0x07, 0x0F, 0x40}, kPrice12}), {kPrice12}},
        StreamCase{"incomplete frame stays pending", {0xAA, 0x12, 0x1C, 0x02, 0x67}, {}}),
    [](const ::testing::TestParamInfo<StreamCase>& param) {
        return test::CaseName(param.param.what);
    });

TEST(RequestParserTest, CountsNoiseAndBadChecksums) {
    RequestParser parser;
    std::vector<Bytes> frames;
    parser.Feed(Join({{0x01, 0x02}, kBadState7, kState7}), frames);
    EXPECT_EQ(parser.Stats().frames, 1U);
    EXPECT_EQ(parser.Stats().badChecksums, 1U);
    EXPECT_EQ(parser.Stats().noiseBytes, 2U + 5U);
    EXPECT_EQ(parser.Pending(), 0U);
}

TEST(RequestParserTest, PendingBytesStayBoundedOnEndlessNoise) {
    RequestParser parser;
    std::vector<Bytes> frames;
    Bytes noise(4096);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0xAA : i * 37U);
    }
    parser.Feed(noise, frames);
    EXPECT_LE(parser.Pending(), RequestParser::kMaxRequestData + 5);
    parser.Feed(kState7, frames);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), kState7);
}

TEST(LineProcessTest, AnswersEveryRequestInAStream) {
    LineConfig config;
    config.dispensers = {7, 12};
    DispenserLine line(config);
    const auto replies = line.Process(Join({{0x55}, kState7, {0xAA}, kPrice12}));
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_EQ(replies[0].bytes.size(), 8U);
    EXPECT_EQ(replies[1].bytes.size(), 5U);
    // A request split across two calls is answered once it is whole.
    EXPECT_TRUE(line.Process(Bytes(kState7.begin(), kState7.begin() + 2)).empty());
    EXPECT_EQ(line.Process(Bytes(kState7.begin() + 2, kState7.end())).size(), 1U);
}

}  // namespace
}  // namespace vm30::sim
