// The event stream: a snapshot of the forecourt, the transactions a client
// missed, then live events.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "forecourt/Forecourt.h"
#include "forecourt/HttpApi.h"
#include "forecourt/HttpReplies.h"
#include "forecourt/HttpServer.h"
#include "forecourt/JsonViews.h"
#include "forecourt/Requests.h"

namespace vm30::forecourt {

namespace {

using http::SendError;

constexpr int kReplayPage = 500;

// One client's stream: the transactions it missed first, then live events
// as the hub hands them over; the connection's strand takes them when woken.
class EventStream final : public HttpStream {
public:
    EventStream(EventHub& hub, std::shared_ptr<EventSubscription> subscription, std::string start,
                std::int64_t lastSentId)
        : hub_(hub),
          subscription_(std::move(subscription)),
          pending_(std::move(start)),
          lastSentId_(lastSentId) {}

    void Start(std::function<void()> wake) override {
        subscription_->SetWaker(wake);
        wake();
    }
    bool Take(std::string& out) override {
        out += pending_;
        pending_.clear();
        while (auto event = subscription_->Next(std::chrono::milliseconds(0))) {
            if (event->id && *event->id <= lastSentId_) {
                continue;  // already sent by the replay
            }
            out += FormatEvent(*event);
        }
        return !subscription_->Closed();
    }
    [[nodiscard]] std::string_view KeepAlive() const override { return ": keep-alive\n\n"; }
    void Stop() override {
        subscription_->SetWaker(nullptr);
        hub_.Unsubscribe(subscription_);
    }

private:
    EventHub& hub_;
    std::shared_ptr<EventSubscription> subscription_;
    std::string pending_;
    std::int64_t lastSentId_;
};

// The transactions after `after`, as events; `lastSentId` the last one.
std::string Replay(Store& store, std::int64_t after, std::int64_t& lastSentId) {
    std::string text;
    lastSentId = after;
    while (true) {
        const auto page = store.After(lastSentId, kReplayPage);
        for (const auto& t : page) {
            text += FormatEvent({"transaction", t.id, JsonText(TransactionJson(t))});
            lastSentId = t.id;
        }
        if (page.size() < static_cast<std::size_t>(kReplayPage)) {
            return text;
        }
    }
}

// Every pump, every sale not yet paid or ended for good, and the latch: what
// a client needs before the changes mean anything.
std::string Snapshot(Forecourt& forecourt) {
    std::string data = R"({"pumps":[)";
    forecourt.AppendPumpsJson(data);
    data += R"(],"sales":)";
    SaleQuery open;
    open.states = {"authorised", "fuelling", "payable"};
    open.limit = kReplayPage;
    nlohmann::json sales = nlohmann::json::array();
    for (const auto& sale : forecourt.Transactions().Sales(open)) {
        sales.push_back(SaleJson(sale));
    }
    data += JsonText(sales);
    data += forecourt.EmergencyLatched() ? R"(,"emergency_stop":{"latched":true}})"
                                         : R"(,"emergency_stop":{"latched":false}})";
    return FormatEvent({"snapshot", std::nullopt, data});
}

}  // namespace

void HttpApi::EventRoute() {
    // A worker: the replay reads the database.
    server_->Route("GET", "/api/v1/events", HttpRoute::Blocking,
                   [this](const HttpRequest& request, HttpResponse& response) {
                       std::optional<std::int64_t> resumeAfter;
                       if (const auto header = request.Header("Last-Event-ID")) {
                           resumeAfter = PathNumber(std::string(*header));
                           if (!resumeAfter) {
                               SendError(response, 400, "Last-Event-ID must be a transaction id",
                                         "Last-Event-ID");
                               return;
                           }
                       }
                       // Subscribed before the replay reads the store: nothing recorded in
                       // between is missed, and what both deliver is sent once.
                       auto subscription = forecourt_.Events().Subscribe();
                       if (!subscription) {
                           SendError(response, 503, "too many event streams are open");
                           return;
                       }
                       std::string start = ": vm30-forecourt events\n\n";
                       std::int64_t lastSentId = 0;
                       try {
                           start += Snapshot(forecourt_);
                           if (resumeAfter) {
                               start += Replay(forecourt_.Transactions(), *resumeAfter, lastSentId);
                           }
                       } catch (...) {
                           forecourt_.Events().Unsubscribe(subscription);
                           throw;
                       }
                       response.contentType = "text/event-stream";
                       response.Header("Cache-Control", "no-store");
                       response.Header("X-Accel-Buffering", "no");
                       response.stream = std::make_shared<EventStream>(
                           forecourt_.Events(), std::move(subscription), std::move(start),
                           lastSentId);
                   });
}

}  // namespace vm30::forecourt
