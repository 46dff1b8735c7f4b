// Strict UTF-8 decoding of sequence lengths, for repairing and cutting text.
#include "capi/Utf8Text.h"

#include <algorithm>

namespace vm30::capi {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Sequence {
    std::size_t length;  // bytes taken from the text
    bool wellFormed;
};

// The sequence at the front of `text`: a well-formed character, or the
// longest start of one that is malformed (at least one byte).
Sequence NextSequence(std::string_view text) noexcept {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return {1, true};
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // bounds of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= text.size()) {
            return {k, false};
        }
        const auto next = static_cast<unsigned char>(text[k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
            return {k, false};
        }
    }
    return {length, true};
}

}  // namespace

std::size_t CopyUtf8(std::string_view text, char* out, std::size_t size) noexcept {
    if (size == 0) {
        return 0;
    }
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Sequence sequence = NextSequence(text.substr(i));
        const std::string_view piece =
            sequence.wellFormed ? text.substr(i, sequence.length) : kReplacement;
        if (o + piece.size() >= size) {
            break;
        }
        std::copy(piece.begin(), piece.end(), out + o);
        o += piece.size();
        i += sequence.length;
    }
    out[o] = '\0';
    return o;
}

}  // namespace vm30::capi
