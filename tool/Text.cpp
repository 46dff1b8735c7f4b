// The driver's Windows-1251 texts in the terminal's own encoding.
#include "tool/Text.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <iconv.h>
#include <langinfo.h>
#endif

#include <cerrno>
#include <clocale>
#include <string>

namespace vm30::tool {

#if defined(_WIN32)
// The target code page is asked for at each conversion, so only the C
// library's locale is set here.
void InitTerminalEncoding() { std::setlocale(LC_ALL, ""); }

// Into the console's code page, through UTF-16; UTF-8 when the output is no
// console (a file, a pipe).
std::string FromWin1251(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const auto inLength = static_cast<int>(text.size());
    std::wstring wide(text.size(), L'\0');
    const int wideLength =
        ::MultiByteToWideChar(1251, 0, text.data(), inLength, wide.data(), inLength);
    if (wideLength <= 0) {
        return std::string(text);
    }
    UINT target = ::GetConsoleOutputCP();
    if (target == 0) {
        target = CP_UTF8;
    }
    const char* fallback = target == CP_UTF8 ? nullptr : "?";
    const int outLength =
        ::WideCharToMultiByte(target, 0, wide.data(), wideLength, nullptr, 0, fallback, nullptr);
    std::string out(static_cast<std::size_t>(outLength > 0 ? outLength : 0), '\0');
    if (outLength <= 0 || ::WideCharToMultiByte(target, 0, wide.data(), wideLength, out.data(),
                                                outLength, fallback, nullptr) != outLength) {
        return std::string(text);
    }
    return out;
}
#else
namespace {

std::string& TerminalCodeset() {
    static std::string codeset = "UTF-8";
    return codeset;
}

}  // namespace

void InitTerminalEncoding() {
    std::setlocale(LC_ALL, "");
    const char* codeset = ::nl_langinfo(CODESET);
    if (codeset != nullptr && *codeset != '\0') {
        TerminalCodeset() = codeset;
    }
}

std::string FromWin1251(std::string_view text) {
    const std::string target = TerminalCodeset() + "//TRANSLIT";
    iconv_t converter = ::iconv_open(target.c_str(), "CP1251");
    if (converter == reinterpret_cast<iconv_t>(-1)) {  // NOLINT: iconv's error value
        return std::string(text);
    }
    std::string in(text);
    std::string out(in.size() * 4 + 16, '\0');
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    while (inLeft > 0) {
        if (::iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft) !=
            static_cast<std::size_t>(-1)) {
            continue;
        }
        if (errno == EILSEQ || errno == EINVAL) {
            // Not representable even by transliteration.
            ++inPtr;
            --inLeft;
            if (outLeft > 0) {
                *outPtr++ = '?';
                --outLeft;
            }
            continue;
        }
        break;  // E2BIG cannot happen with four bytes per character
    }
    ::iconv_close(converter);
    out.resize(out.size() - outLeft);
    return out;
}
#endif

}  // namespace vm30::tool
