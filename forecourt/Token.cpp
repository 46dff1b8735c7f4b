// The API's bearer token: loaded or made, and compared in constant time.
#include "forecourt/Token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace vm30::forecourt {

namespace {

std::string NewToken() {
    // 32 bytes from the kernel's random source, as hex.
    std::random_device random("/dev/urandom");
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
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw std::runtime_error("token file " + path + ": " + std::strerror(errno));
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw std::runtime_error("token file " + path +
                                 " can be read by others; make it mode 0600 (chmod 600)");
    }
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return ReadToken(path);
        }
        throw std::runtime_error("token file " + path + ": cannot create: " + std::strerror(errno));
    }
    std::string token = NewToken();
    const std::string line = token + "\n";
    const bool written =
        ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        throw std::runtime_error("token file " + path + ": cannot write");
    }
    return token;
}

bool TokensEqual(std::string_view a, std::string_view b) {
    unsigned difference = a.size() == b.size() ? 0U : 1U;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned>(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return difference == 0;
}

}  // namespace vm30::forecourt
