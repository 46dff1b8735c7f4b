#include "tool/Text.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <string>

namespace vm30::tool {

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

}  // namespace vm30::tool
