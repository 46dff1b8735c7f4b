// Messages longer than vm30c_error holds, and malformed text from the host:
// message_utf8 is always well-formed UTF-8, cut only between characters.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "capi_fixture.h"

namespace vm30::capitest {
namespace {

// Well-formed by glibc's own decoder, which refuses overlong forms,
// surrogates and cut sequences.
bool IsUtf8(const std::string& text) {
    iconv_t decoder = iconv_open("UTF-32LE", "UTF-8");
    EXPECT_NE(reinterpret_cast<std::intptr_t>(decoder), -1);
    std::string in = text;
    std::string out(text.size() * 4 + 4, '\0');
    char* inAt = in.data();
    char* outAt = out.data();
    std::size_t inLeft = in.size();
    std::size_t outLeft = out.size();
    const std::size_t done = iconv(decoder, &inAt, &inLeft, &outAt, &outLeft);
    iconv_close(decoder);
    return done != static_cast<std::size_t>(-1) && inLeft == 0;
}

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

constexpr std::size_t kUtf8Room = sizeof(vm30c_error{}.message_utf8) - 1;

TEST(LongMessages, ALongCyrillicPathIsCutBetweenCharacters) {
    const std::string path = "/нет/" + Repeat("каталог/", 60) + "libVM30.so";
    vm30c_module* module = nullptr;
    ASSERT_EQ(vm30c_open_module(path.c_str(), &module), VM30C_E_ARGUMENT);
    const vm30c_error error = LastError(nullptr);
    const std::string utf8 = error.message_utf8;
    EXPECT_TRUE(IsUtf8(utf8)) << utf8;
    const std::string whole = "cannot load the module: " + path;
    EXPECT_EQ(whole.compare(0, utf8.size(), utf8), 0) << utf8;
    // As much as fits: at most one two-byte character short of the room.
    EXPECT_GE(utf8.size(), kUtf8Room - 1);
    EXPECT_LE(utf8.size(), kUtf8Room);
    // The Windows-1251 copy is the same text, as far as it goes.
    const std::string cp1251 = error.message_cp1251;
    EXPECT_EQ(cp1251.size(), sizeof error.message_cp1251 - 1);
    EXPECT_EQ(cp1251.substr(0, 29), "cannot load the module: /\xED\xE5\xF2/");
}

class HostMessage : public CDriverTest {
protected:
    // The message of a transfer that raised with `message`.
    vm30c_error Raised(const char* message) {
        line_.raise_in = C_RAISE_IN_TRANSFER;
        line_.raise_failure = 9;
        line_.raise_message = message;
        uint8_t code = 0;
        EXPECT_EQ(vm30c_get_state_code(driver_, 1, 1, &code), VM30C_E_HOST);
        line_.raise_in = C_RAISE_NOWHERE;
        return Error();
    }
};

TEST_F(HostMessage, ALongCyrillicMessageIsCutBetweenCharacters) {
    const std::string utf8 = Raised(Repeat("я", 500).c_str()).message_utf8;
    EXPECT_TRUE(IsUtf8(utf8));
    EXPECT_EQ(utf8, Repeat("я", kUtf8Room / 2));
}

TEST_F(HostMessage, AFourByteCharacterThatDoesNotFitIsLeftOut) {
    const std::string message = Repeat("a", kUtf8Room - 3) + "\xF0\x9F\x98\x80";
    EXPECT_EQ(std::string(Raised(message.c_str()).message_utf8), Repeat("a", kUtf8Room - 3));
}

struct Repair {
    const char* name;
    const char* given;
    const char* utf8;
    const char* cp1251;
};

const Repair kRepairs[] = {
    {"stray_byte", "ok\xFF", "ok\xEF\xBF\xBD", "ok?"},
    {"lone_continuation", "\x80x", "\xEF\xBF\xBDx", "?x"},
    {"cut_at_the_end", "Порт\xD0", "Порт\xEF\xBF\xBD", "\xCF\xEE\xF0\xF2?"},
    {"cut_four_bytes", "a\xF0\x9F\x98", "a\xEF\xBF\xBD", "a?"},
    {"overlong", "a\xE0\x80\xAFz", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz", "a???z"},
    {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "???"},
    {"above_u10ffff", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
     "????"},
    {"well_formed", "Порт занят €", "Порт занят €", "\xCF\xEE\xF0\xF2 \xE7\xE0\xED\xFF\xF2 \x88"},
    {"empty", "", "the host's dispatcher failed", "the host's dispatcher failed"},
    {"null", nullptr, "the host's dispatcher failed", "the host's dispatcher failed"},
};

class RepairedMessage : public HostMessage, public ::testing::WithParamInterface<Repair> {};

TEST_P(RepairedMessage, IsWellFormedInBothEncodings) {
    const vm30c_error error = Raised(GetParam().given);
    EXPECT_EQ(error.failure, 9);
    EXPECT_STREQ(error.message_utf8, GetParam().utf8);
    EXPECT_TRUE(IsUtf8(error.message_utf8));
    EXPECT_STREQ(error.message_cp1251, GetParam().cp1251);
}

INSTANTIATE_TEST_SUITE_P(Malformed, RepairedMessage, ::testing::ValuesIn(kRepairs),
                         [](const auto& repair) { return std::string(repair.param.name); });

}  // namespace
}  // namespace vm30::capitest
