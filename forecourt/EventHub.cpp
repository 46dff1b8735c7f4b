// The live event fan-out to the API's event streams.
#include "forecourt/EventHub.h"

#include <algorithm>

namespace vm30::forecourt {

std::string FormatEvent(const Event& event) {
    std::string text = "event: " + event.type + "\n";
    if (event.id) {
        text += "id: " + std::to_string(*event.id) + "\n";
    }
    text += "data: " + event.data + "\n\n";
    return text;
}

std::optional<Event> EventSubscription::Next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return closed_ || !queue_.empty(); });
    // Closing wins over waiting events: whatever is still queued at that moment is not delivered.
    // As a timeout also returns nothing, a reader needs Closed to tell the two apart.
    if (closed_ || queue_.empty()) {
        return std::nullopt;
    }
    Event event = std::move(queue_.front());
    queue_.pop_front();
    return event;
}

bool EventSubscription::Closed() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

void EventSubscription::Close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
    Wake();
}

void EventSubscription::Push(const Event& event) {
    {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        if (queue_.size() >= kQueueLimit) {
            closed_ = true;  // too far behind: the client reconnects and resumes
            queue_.clear();
        } else {
            queue_.push_back(event);
        }
    }
    ready_.notify_all();
    Wake();
}

void EventSubscription::SetWaker(std::function<void()> waker) {
    const std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
}

void EventSubscription::Wake() {
    std::function<void()> waker;
    {
        const std::lock_guard lock(mutex_);
        waker = waker_;
    }
    if (waker) {
        waker();
    }
}

std::shared_ptr<EventSubscription> EventHub::Subscribe() {
    const std::lock_guard lock(mutex_);
    if (shutDown_ || subscribers_.size() >= maxSubscribers_) {
        return nullptr;
    }
    subscribers_.push_back(std::make_shared<EventSubscription>());
    return subscribers_.back();
}

void EventHub::Unsubscribe(const std::shared_ptr<EventSubscription>& subscription) {
    const std::lock_guard lock(mutex_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), subscription),
                       subscribers_.end());
}

void EventHub::Publish(const Event& event) {
    const std::lock_guard lock(mutex_);
    for (const auto& subscriber : subscribers_) {
        subscriber->Push(event);
    }
}

void EventHub::Shutdown() {
    const std::lock_guard lock(mutex_);
    shutDown_ = true;
    for (const auto& subscriber : subscribers_) {
        subscriber->Close();
    }
}

std::size_t EventHub::Subscribers() const {
    const std::lock_guard lock(mutex_);
    return subscribers_.size();
}

}  // namespace vm30::forecourt
