// The shipped Windows-1251 to UTF-8 helper: the driver's own texts come out
// readable, and every byte converts as the C library's converter has it.
#include <gtest/gtest.h>

#include <string>

#include "driver/Messages.h"
#include "runtime/Win1251.h"
#include "runtime/Win1251ToUtf8.h"

#if !defined(_WIN32)
#include <iconv.h>
#endif

namespace vm30 {
namespace {

std::string Utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

TEST(Win1251ToUtf8, TheDriversTextsComeOutAsWritten) {
    EXPECT_EQ(Win1251ToUtf8(text::kDriverInfo), Utf8(u8"v2.0#Протокол колонки LORK"));
    EXPECT_EQ(Win1251ToUtf8(Win1251<u8"Ёлка ёж">), Utf8(u8"Ёлка ёж"));
    EXPECT_EQ(Win1251ToUtf8(""), "");
}

TEST(Win1251ToUtf8, TheUnassignedByteBecomesTheReplacementCharacter) {
    EXPECT_EQ(Win1251ToUtf8("a\x98z"), Utf8(u8"a\uFFFDz"));
}

#if !defined(_WIN32)
std::string Iconv(unsigned char byte) {
    iconv_t cd = ::iconv_open("UTF-8", "CP1251");
    // iconv_open's failure value is (iconv_t)-1.
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));  // NOLINT(performance-no-int-to-ptr)
    char in[1] = {static_cast<char>(byte)};
    char out[8] = {};
    char* inPtr = in;
    char* outPtr = out;
    std::size_t inLeft = 1;
    std::size_t outLeft = sizeof out;
    const std::size_t done = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    return done == static_cast<std::size_t>(-1) ? std::string() : std::string(out, outPtr);
}

TEST(Win1251ToUtf8, EveryByteConvertsAsTheCLibraryConvertsIt) {
    for (unsigned byte = 0; byte < 256; ++byte) {
        if (byte == 0x98) {
            continue;  // unassigned: checked above
        }
        const char c = static_cast<char>(byte);
        EXPECT_EQ(Win1251ToUtf8(std::string_view(&c, 1)), Iconv(static_cast<unsigned char>(byte)))
            << "byte " << byte;
    }
}
#endif

}  // namespace
}  // namespace vm30
