// The dispenser side of a pseudo-terminal pair, for tests of the station's
// serial lines: the code under test opens the terminal side by path like any
// serial device, and a responder thread on this side answers each request
// frame as the test scripts it (bytes, delay, a split with a gap, or
// silence). It can also send bytes nobody asked for and hang the line up.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link/FrameLayout.h"

namespace vm30::test {

class PtyResponder {
public:
    using Bytes = std::vector<std::uint8_t>;
    struct Response {
        Bytes bytes;                         // empty: stay silent
        std::chrono::milliseconds delay{0};  // before the first byte
        std::size_t splitAt = 0;             // bytes from here on follow after gap
        std::chrono::milliseconds gap{0};
    };
    using Script = std::function<Response(const Bytes& request, std::size_t index)>;

    PtyResponder() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("cannot create a pseudo-terminal");
        }
        std::array<char, 128> name{};
        if (::ptsname_r(master_, name.data(), name.size()) != 0) {
            throw std::runtime_error("cannot name the pseudo-terminal");
        }
        path_ = name.data();
        // Keeps the terminal side alive while the dispatcher has it closed,
        // so that the master never sees a hang-up it did not ask for.
        hold_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }

    ~PtyResponder() { Hangup(); }
    PtyResponder(const PtyResponder&) = delete;
    PtyResponder& operator=(const PtyResponder&) = delete;
    PtyResponder(PtyResponder&&) = delete;
    PtyResponder& operator=(PtyResponder&&) = delete;

    // The terminal side's device path.
    [[nodiscard]] const std::string& Path() const { return path_; }

    void Serve(Script script) {
        script_ = std::move(script);
        thread_ = std::thread([this] { Run(); });
    }
    void ServeAlways(const Response& answer) {
        Serve([answer](const Bytes&, std::size_t) { return answer; });
    }

    // Writes bytes nobody asked for.
    void Send(const Bytes& bytes) const { WriteAll(bytes.data(), bytes.size()); }

    // The request frames received so far.
    [[nodiscard]] std::vector<Bytes> Requests() const {
        const std::lock_guard guard(mutex_);
        return requests_;
    }

    // The line goes away: both sides of the pair are closed.
    void Hangup() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (hold_ >= 0) {
            ::close(hold_);
            hold_ = -1;
        }
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

private:
    // The data length byte of a request frame, after the start byte.
    static constexpr std::size_t kDataLengthAt = 1 + frame::kBodyDataLength;

    void WriteAll(const std::uint8_t* data, std::size_t count) const {
        while (count > 0) {
            const ::ssize_t n = ::write(master_, data, count);
            if (n <= 0) {
                return;
            }
            data += n;
            count -= static_cast<std::size_t>(n);
        }
    }

    void Run() {
        Bytes pending;
        std::size_t index = 0;
        while (!stop_) {
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, 5) <= 0 || (entry.revents & POLLIN) == 0) {
                continue;
            }
            std::array<std::uint8_t, 256> chunk{};
            const ::ssize_t n = ::read(master_, chunk.data(), chunk.size());
            if (n <= 0) {
                continue;
            }
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
            for (;;) {
                const auto start = std::find(pending.begin(), pending.end(), frame::kStartByte);
                pending.erase(pending.begin(), start);
                if (pending.size() <= kDataLengthAt) {
                    break;
                }
                const std::size_t length =
                    frame::kRequestOverhead + frame::kBodyData + pending[kDataLengthAt];
                if (pending.size() < length) {
                    break;
                }
                const auto end = pending.begin() + static_cast<std::ptrdiff_t>(length);
                const Bytes request(pending.begin(), end);
                pending.erase(pending.begin(), end);
                {
                    const std::lock_guard guard(mutex_);
                    requests_.push_back(request);
                }
                Play(script_(request, index++));
            }
        }
    }

    void Play(const Response& answer) const {
        std::this_thread::sleep_for(answer.delay);
        const std::size_t split = answer.splitAt == 0 ? answer.bytes.size() : answer.splitAt;
        WriteAll(answer.bytes.data(), split);
        if (split < answer.bytes.size()) {
            std::this_thread::sleep_for(answer.gap);
            WriteAll(answer.bytes.data() + split, answer.bytes.size() - split);
        }
    }

    int master_ = -1;
    int hold_ = -1;
    std::string path_;
    Script script_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
};

}  // namespace vm30::test
