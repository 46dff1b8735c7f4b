// The API's bearer token: loaded or made, and compared in constant time.
#include "forecourt/Token.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include "forecourt/Platform.h"

namespace vm30::forecourt {

namespace {

std::string NewToken() {
    // 32 bytes from the system's random source, as hex.
    std::random_device random(platform::RandomSourceToken());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 8; ++i) {
        const unsigned value = random();
        for (int nibble = 0; nibble < 8; ++nibble) {
            token.push_back(kHex[(value >> (4U * static_cast<unsigned>(nibble))) & 0x0FU]);
        }
    }
    return token;
}

std::string ReadToken(const std::string& path) {
    platform::CheckPrivateFile(path, "token file");
    std::ifstream file(path);
    std::string token;
    std::getline(file, token);
    if (token.size() < 32) {
        throw std::runtime_error("token file " + path +
                                 " holds no token of at least 32 characters");
    }
    return token;
}

}  // namespace

std::string LoadOrCreateToken(const std::string& path) {
    std::string token = NewToken();
    if (!platform::CreatePrivateFile(path, token + "\n", "token file")) {
        return ReadToken(path);
    }
    return token;
}

bool TokensEqual(std::string_view a, std::string_view b) {
    // The length flag is needed because missing characters of b count as 0: without it "x"
    // followed by a NUL would equal "x". The loop runs over all of a, whatever differs.
    unsigned difference = a.size() == b.size() ? 0U : 1U;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned>(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return difference == 0;
}

}  // namespace vm30::forecourt
