// The event stream: the transactions a client missed, then live events.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "forecourt/Forecourt.h"
#include "forecourt/HttpApi.h"
#include "forecourt/HttpReplies.h"
#include "forecourt/JsonViews.h"
#include "forecourt/Requests.h"

namespace vm30::forecourt {

namespace {

using http::SendError;
using httplib::Request;
using httplib::Response;

constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr int kReplayPage = 500;

// One client's stream: the transactions it missed first, then live events.
struct Stream {
    std::shared_ptr<EventSubscription> subscription;
    std::optional<std::int64_t> resumeAfter;  // Last-Event-ID
    std::int64_t lastSentId = 0;
    bool started = false;
};

bool Replay(Store& store, Stream& stream, httplib::DataSink& sink) {
    while (stream.resumeAfter) {
        const auto page =
            store.After(std::max(*stream.resumeAfter, stream.lastSentId), kReplayPage);
        for (const auto& t : page) {
            const std::string text =
                FormatEvent({"transaction", t.id, JsonText(TransactionJson(t))});
            if (!sink.write(text.data(), text.size())) {
                return false;
            }
            stream.lastSentId = t.id;
        }
        if (page.size() < static_cast<std::size_t>(kReplayPage)) {
            break;
        }
    }
    return true;
}

}  // namespace

void HttpApi::EventRoute() {
    server_->Get("/api/v1/events", [this](const Request& request, Response& response) {
        auto stream = std::make_shared<Stream>();
        if (request.has_header("Last-Event-ID")) {
            stream->resumeAfter = PathNumber(request.get_header_value("Last-Event-ID"));
            if (!stream->resumeAfter) {
                SendError(response, 400, "Last-Event-ID must be a transaction id", "Last-Event-ID");
                return;
            }
        }
        // Subscribed before the replay reads the store: nothing recorded in
        // between is missed, and what both deliver is sent once.
        stream->subscription = forecourt_.Events().Subscribe();
        if (!stream->subscription) {
            SendError(response, 503, "too many event streams are open");
            return;
        }
        response.set_header("Cache-Control", "no-store");
        response.set_header("X-Accel-Buffering", "no");
        Store& store = forecourt_.Transactions();
        EventHub& hub = forecourt_.Events();
        response.set_chunked_content_provider(
            "text/event-stream",
            [stream, &store](std::size_t, httplib::DataSink& sink) {
                if (!stream->started) {
                    stream->started = true;
                    const std::string hello = ": vm30-forecourt events\n\n";
                    return sink.write(hello.data(), hello.size()) && Replay(store, *stream, sink);
                }
                const auto event = stream->subscription->Next(
                    std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive));
                if (!event) {
                    if (stream->subscription->Closed()) {
                        sink.done();
                        return true;
                    }
                    const std::string comment = ": keep-alive\n\n";
                    return sink.write(comment.data(), comment.size());
                }
                if (event->id && *event->id <= stream->lastSentId) {
                    return true;  // already sent by the replay
                }
                const std::string text = FormatEvent(*event);
                return sink.write(text.data(), text.size());
            },
            [stream, &hub](bool) { hub.Unsubscribe(stream->subscription); });
    });
}

}  // namespace vm30::forecourt
