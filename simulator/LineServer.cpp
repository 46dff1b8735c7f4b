// The requests and the wire timing both line servers share.
#include "simulator/LineServer.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vm30::sim {

namespace {

std::chrono::steady_clock::duration ByteTime(int bitsPerSecond, int bitsPerByte) {
    if (bitsPerSecond <= 0 || bitsPerByte <= 0) {
        throw std::invalid_argument("simulator: line speed and bits per byte must be positive");
    }
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bitsPerByte) /
                                      static_cast<double>(bitsPerSecond)));
}

}  // namespace

LineServer::LineServer(DispenserLine& line, const LineOptions& options, LineMonitor monitor)
    : line_(line),
      pace_(options.pace),
      byteTime_(ByteTime(options.bitsPerSecond, options.bitsPerByte)),
      monitor_(std::move(monitor)),
      adapter_(options.adapter) {}

void LineServer::StartServing() {
    thread_ = std::thread([this] { Run(); });
}

void LineServer::StopServing() {
    {
        const std::lock_guard lock(mutex_);
        request_ = Request::Stop;
    }
    changed_.notify_all();
    Wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void LineServer::DropLine() { Command(Request::Drop); }

void LineServer::RestoreLine() { Command(Request::Restore); }

void LineServer::Command(Request request) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return request_ == Request::None || stopping_; });
    request_ = request;
    lock.unlock();
    changed_.notify_all();
    Wake();
    lock.lock();
    changed_.wait(lock, [this] { return request_ == Request::None || stopping_; });
}

bool LineServer::TakeRequest() {
    std::unique_lock lock(mutex_);
    switch (request_) {
        case Request::None:
            return true;
        case Request::Drop:
            DropDevice();
            line_.ResetReceiver();
            break;
        case Request::Restore:
            RestoreDevice();
            break;
        case Request::Stop:
            stopping_ = true;
            break;
    }
    request_ = Request::None;
    lock.unlock();
    changed_.notify_all();
    return !stopping_;
}

bool LineServer::WaitUntil(Time deadline) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_until(lock, deadline, [this] { return request_ != Request::None; });
}

void LineServer::SetAdapter(const AdapterModel& adapter) {
    const std::lock_guard lock(mutex_);
    adapter_ = adapter;
}

AdapterModel LineServer::Adapter() const {
    const std::lock_guard lock(mutex_);
    return adapter_;
}

std::chrono::steady_clock::duration LineServer::Slot() const {
    return pace_ ? byteTime_ : std::chrono::steady_clock::duration{};
}

void LineServer::Answer(std::span<const std::uint8_t> received, Time now) {
    if (monitor_) {
        monitor_(received, false);
    }
    Time earliest = now;
    Time requestStart = now;
    if (pace_) {
        // The request's bytes took their time on the wire.
        requestStart = std::max(now, wireFree_);
        wireFree_ = requestStart + static_cast<long>(received.size()) * byteTime_;
        earliest = wireFree_;
    }
    if (Adapter().echo) {
        // The converter hears each byte it puts on the wire.
        Emit(received, requestStart + Slot(), Slot());
    }
    for (const auto& reply : line_.Process(received)) {
        Send(reply, earliest);
        earliest = pace_ ? wireFree_ : std::chrono::steady_clock::now();
    }
}

void LineServer::Send(const Reply& reply, Time earliest) {
    if (monitor_) {
        monitor_(reply.bytes, true);
    }
    const Time start = std::max(earliest, std::chrono::steady_clock::now()) + reply.delay;
    // A byte is in at the end of its slot.
    const auto step = Slot() + reply.byteGap;
    const Time first = start + Slot();
    if (!Emit(reply.bytes, first, step) || reply.bytes.empty()) {
        return;
    }
    wireFree_ = first + static_cast<long>(reply.bytes.size() - 1) * step;
}

bool LineServer::Emit(std::span<const std::uint8_t> bytes, Time first,
                      std::chrono::steady_clock::duration step) {
    const AdapterModel adapter = Adapter();
    const auto handOver = [&](std::size_t i) {
        return HandOverTime(adapter, epoch_, first + static_cast<long>(i) * step);
    };
    // Bytes the adapter hands over at the same moment go in one write.
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Time at = handOver(i);
        std::size_t end = i + 1;
        while (end < bytes.size() && handOver(end) == at) {
            ++end;
        }
        if (at > std::chrono::steady_clock::now() && !WaitUntil(at)) {
            return false;
        }
        Write(bytes.subspan(i, end - i));
        i = end;
    }
    return true;
}

}  // namespace vm30::sim
