// A raw HTTP/1.1 client connection from a chosen loopback address, for the
// tests and benchmarks that play hostile or exact clients: it sends bytes
// as given and reads answers by their Content-Length.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace vm30::forecourt::test {

using Steady = std::chrono::steady_clock;

struct Answer {
    int status = 0;  // 0: none (closed or timed out)
    std::string head;
    std::string body;
};

// One TCP connection from a chosen loopback address: clients on
// 127.0.0.2, 127.0.0.3, … are other clients to the service.
class Raw {
public:
    Raw(int port, const std::string& from = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<std::uint16_t>(port));
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 &&
                     ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    ~Raw() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    Raw(Raw&&) = delete;
    Raw& operator=(Raw&&) = delete;

    [[nodiscard]] bool Connected() const { return connected_; }
    bool Send(std::string_view text) {
        return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(text.size());
    }
    // Reads one answer (by its Content-Length; chunked: its header only).
    Answer Read(std::chrono::milliseconds timeout) {
        const auto until = Steady::now() + timeout;
        Answer answer;
        std::size_t headEnd = std::string::npos;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill(until)) {
                return answer;
            }
        }
        answer.head = buffer_.substr(0, headEnd + 4);
        buffer_.erase(0, headEnd + 4);
        if (answer.head.rfind("HTTP/1.", 0) == 0) {
            std::from_chars(answer.head.data() + 9, answer.head.data() + answer.head.size(),
                            answer.status);
        }
        const auto length = HeaderOf(answer.head, "Content-Length");
        const std::size_t want = length.empty() ? 0 : std::stoul(length);
        while (buffer_.size() < want) {
            if (!Fill(until)) {
                answer.status = 0;
                return answer;
            }
        }
        answer.body = buffer_.substr(0, want);
        buffer_.erase(0, want);
        return answer;
    }
    // True once the peer has closed the connection (within `timeout`).
    bool ClosedWithin(std::chrono::milliseconds timeout) {
        const auto until = Steady::now() + timeout;
        do {
            if (!Fill(until)) {
                return closed_;
            }
        } while (Steady::now() < until);
        return closed_;
    }
    // Reads whatever has come, without waiting.
    void Drain() { Fill(Steady::now()); }
    [[nodiscard]] const std::string& Buffered() const { return buffer_; }

    static std::string HeaderOf(const std::string& head, const std::string& name) {
        std::istringstream lines(head);
        for (std::string line; std::getline(lines, line);) {
            if (line.size() > name.size() + 1 &&
                strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
                line[name.size()] == ':') {
                std::string value = line.substr(name.size() + 1);
                value.erase(0, value.find_first_not_of(' '));
                value.erase(value.find_last_not_of("\r ") + 1);
                return value;
            }
        }
        return {};
    }

private:
    bool Fill(Steady::time_point until) {
        if (closed_ || fd_ < 0) {
            closed_ = true;
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) {
            return false;
        }
        char chunk[8192];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

// A request as a POS sends it: loopback host, the bearer token, and a body
// length on everything but GET.
inline std::string AuthorizedRequest(const std::string& method, const std::string& path,
                                     const std::string& token, const std::string& body = {}) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       "Authorization: Bearer " + token + "\r\n";
    if (method != "GET") {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

// One request on `raw` and its answer (status 0 when it could not be sent).
inline Answer Call(Raw& raw, const std::string& request) {
    if (!raw.Send(request)) {
        return {};
    }
    return raw.Read(std::chrono::seconds(5));
}

}  // namespace vm30::forecourt::test
