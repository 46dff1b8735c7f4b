// The pumps' JSON texts kept for the API, and the events published.
#include "forecourt/PumpViews.h"

#include <algorithm>

#include "forecourt/JsonViews.h"

namespace vm30::forecourt {

namespace {

// At most 4 progress events per second per pump.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

}  // namespace

PumpViews::PumpViews(const Config& config, EventHub& hub) : hub_(hub) {
    for (const auto& channel : config.channels) {
        auto view = std::make_unique<Channel>();
        view->number = channel.number;
        view->dispensers = channel.dispensers;
        view->texts.resize(channel.dispensers.size());
        channels_.push_back(std::move(view));
    }
}

void PumpViews::PumpUpdated(const Pump& pump, bool shownChanged) {
    // Rendered before any lock is taken, so readers never wait for it.
    std::string text = JsonText(PumpJson(pump));
    for (const auto& channel : channels_) {
        if (channel->number != pump.channel) {
            continue;
        }
        const auto found =
            std::find(channel->dispensers.begin(), channel->dispensers.end(), pump.dispenser);
        if (found != channel->dispensers.end()) {
            const std::lock_guard lock(channel->mutex);
            channel->texts[static_cast<std::size_t>(found - channel->dispensers.begin())] = text;
        }
    }
    if (shownChanged) {
        hub_.Publish({"pump", std::nullopt, std::move(text)});
    }
}

void PumpViews::Progress(const Pump& pump) {
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard lock(progressMutex_);
        auto& last = lastProgress_[{pump.channel, pump.dispenser}];
        if (now - last < kProgressInterval) {
            return;
        }
        last = now;
    }
    hub_.Publish({"progress", std::nullopt, JsonText(ProgressJson(pump))});
}

void PumpViews::Recorded(const Transaction& transaction) {
    hub_.Publish({"transaction", transaction.id, JsonText(TransactionJson(transaction))});
}

bool PumpViews::AppendPumpJson(int channel, int dispenser, std::string& out) const {
    for (const auto& view : channels_) {
        if (view->number != channel) {
            continue;
        }
        const auto found = std::find(view->dispensers.begin(), view->dispensers.end(), dispenser);
        if (found == view->dispensers.end()) {
            return false;
        }
        const std::lock_guard lock(view->mutex);
        const auto& text = view->texts[static_cast<std::size_t>(found - view->dispensers.begin())];
        out += text;
        return !text.empty();
    }
    return false;
}

void PumpViews::AppendPumpsJson(std::string& out) const {
    bool first = true;
    for (const auto& channel : channels_) {
        const std::lock_guard lock(channel->mutex);
        for (const auto& text : channel->texts) {
            if (!first) {
                out += ',';
            }
            out += text;
            first = false;
        }
    }
}

}  // namespace vm30::forecourt
