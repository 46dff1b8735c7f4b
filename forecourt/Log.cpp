// The service's log lines, filtered by level.
#include "forecourt/Log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "forecourt/Text.h"

namespace vm30::forecourt::log {

namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_write;
std::FILE* g_out = nullptr;  // under g_write; null: standard error

constexpr std::string_view kNames[] = {"error", "warn", "info", "debug"};
// sd-daemon priorities: err, warning, info, debug.
constexpr std::string_view kJournalPrefixes[] = {"<3>", "<4>", "<6>", "<7>"};

bool UnderJournal() {
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
}

}  // namespace

void SetLevel(std::string_view level) {
    for (int i = 0; i < 4; ++i) {
        if (kNames[i] == level) {
            g_level.store(i);
        }
    }
}

bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }

void Write(Level level, std::string_view line) {
    if (!Enabled(level)) {
        return;
    }
    const auto index = static_cast<std::size_t>(level);
    std::string out;
    if (UnderJournal()) {
        out.append(kJournalPrefixes[index]);
    } else {
        out.append(FormatTimeMs(std::chrono::system_clock::now())).append(" ");
        out.append(kNames[index]).append(" ");
    }
    // One event, one line: a message with line breaks in it stays one line.
    for (const char c : line) {
        out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    out.push_back('\n');
    const std::lock_guard lock(g_write);
    std::FILE* file = g_out != nullptr ? g_out : stderr;
    std::fwrite(out.data(), 1, out.size(), file);
    std::fflush(file);
}

void SetOutput(std::FILE* out) {
    const std::lock_guard lock(g_write);
    g_out = out;
}

}  // namespace vm30::forecourt::log
