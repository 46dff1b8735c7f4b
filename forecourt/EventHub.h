// Live events for the Server-Sent Events stream: every subscriber has its own
// bounded queue, so one slow client can neither hold up the pollers nor grow
// the service's memory; a client that falls that far behind is dropped and
// resumes with Last-Event-ID.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vm30::forecourt {

struct Event {
    std::string type;                // pump | progress | transaction
    std::optional<std::int64_t> id;  // transaction events: the transaction id
    std::string data;                // one line of JSON
};

// "event: <type>\nid: <id>\ndata: <data>\n\n"
std::string FormatEvent(const Event& event);

class EventSubscription {
public:
    static constexpr std::size_t kQueueLimit = 4096;

    // The next event, or nothing after `timeout` or once closed.
    std::optional<Event> Next(std::chrono::milliseconds timeout);
    [[nodiscard]] bool Closed() const;
    void Close();
    void Push(const Event& event);
    // Called, outside the lock, after every event pushed and when closed:
    // lets a stream that does not wait in Next() learn there is news.
    void SetWaker(std::function<void()> waker);

private:
    void Wake();

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::function<void()> waker_;
    std::deque<Event> queue_;
    bool closed_ = false;
};

class EventHub {
public:
    explicit EventHub(std::size_t maxSubscribers) : maxSubscribers_(maxSubscribers) {}

    // Nothing when the hub is at its limit of streams or shut down.
    std::shared_ptr<EventSubscription> Subscribe();
    void Unsubscribe(const std::shared_ptr<EventSubscription>& subscription);
    void Publish(const Event& event);
    // Ends every stream; later subscriptions are refused.
    void Shutdown();
    [[nodiscard]] std::size_t Subscribers() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<EventSubscription>> subscribers_;
    std::size_t maxSubscribers_;
    bool shutDown_ = false;
};

}  // namespace vm30::forecourt
