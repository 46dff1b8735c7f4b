// The service's log lines, filtered by level, in text or JSON.
#include "forecourt/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "forecourt/Text.h"

namespace vm30::forecourt::log {

namespace {

std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::atomic<Format> g_format{Format::Text};
std::mutex g_write;
std::FILE* g_out = nullptr;  // under g_write; null: standard error
std::string g_secret;        // set once, before the threads that log start

// Indexed by the numeric value of Level, like the prefix table below, so both must keep the
// enumeration's order.
constexpr std::string_view kNames[] = {"error", "warn", "info", "debug"};
// sd-daemon priorities: err, warning, info, debug.
constexpr std::string_view kJournalPrefixes[] = {"<3>", "<4>", "<6>", "<7>"};

bool UnderJournal() {
    static const bool journal = IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
    return journal;
}

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

void SetLevel(std::string_view level) {
    for (int i = 0; i < 4; ++i) {
        if (kNames[i] == level) {
            g_level.store(i);
        }
    }
}

// A lower number is more severe: at Info (2), Warn (1) passes and Debug (3) does not.
bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }

std::optional<Format> FormatNamed(std::string_view name) {
    if (name == "text") {
        return Format::Text;
    }
    if (name == "json") {
        return Format::Json;
    }
    return std::nullopt;
}

void SetFormat(Format format) { g_format.store(format); }

void SetSecret(std::string secret) { g_secret = std::move(secret); }

bool IsJournalStream(const char* journalStream, int fd) {
    if (journalStream == nullptr) {
        return false;
    }
    const std::string_view text(journalStream);
    const auto colon = text.find(':');
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (colon == std::string_view::npos || !ParseNumber(text.substr(0, colon), device) ||
        !ParseNumber(text.substr(colon + 1), inode)) {
        return false;
    }
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

std::string Line(Format format, bool journal, Level level, std::string_view message,
                 std::chrono::system_clock::time_point time) {
    const auto index = static_cast<std::size_t>(level);
    std::string out;
    if (journal) {
        out.append(kJournalPrefixes[index]);
    }
    if (format == Format::Json) {
        nlohmann::ordered_json object;
        if (!journal) {
            object["time"] = FormatTimeMs(time);
        }
        object["level"] = kNames[index];
        object["message"] = message;
        out.append(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return out;
    }
    if (!journal) {
        out.append(FormatTimeMs(time)).append(" ").append(kNames[index]).append(" ");
    }
    // One event, one line: a message with line breaks in it stays one line.
    for (const char c : message) {
        out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    return out;
}

void Write(Level level, std::string_view line) {
    if (!Enabled(level)) {
        return;
    }
    std::string message(line);
    if (!g_secret.empty()) {
        for (auto at = message.find(g_secret); at != std::string::npos;
             at = message.find(g_secret, at)) {
            message.replace(at, g_secret.size(), "[token]");
        }
    }
    std::string out =
        Line(g_format.load(), UnderJournal(), level, message, std::chrono::system_clock::now());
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
