// One line per event on standard error, in one of two formats: text (time,
// level, message) or JSON (one object per line, for log shippers). When
// standard error is the journal's stream (JOURNAL_STREAM names it) each
// line starts with the journal's priority prefix instead of a time stamp.
// Callers log what happened, never a token or an Authorization header; the
// token is also struck from every line, wherever a client put it.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vm30::forecourt::log {

enum class Level : int { Error = 0, Warn = 1, Info = 2, Debug = 3 };
enum class Format { Text, Json };

// "error", "warn", "info" or "debug"; anything else leaves the level as it was.
void SetLevel(std::string_view level);
[[nodiscard]] bool Enabled(Level level);
// "text" or "json"; nothing for anything else.
[[nodiscard]] std::optional<Format> FormatNamed(std::string_view name);
void SetFormat(Format format);
// A text no line may show (the API token): written as "[token]" wherever a
// message holds it, e.g. in a path a client sent. Set before any thread logs.
void SetSecret(std::string secret);

// JOURNAL_STREAM's "device:inode" against the descriptor's own: true only
// when the descriptor is that stream (a child's redirected standard error
// inherits the variable, not the stream).
[[nodiscard]] bool IsJournalStream(const char* journalStream, int fd);

// The line as written, without its line end. Line breaks in the message
// become spaces in text; JSON escapes them, and bytes that are not UTF-8.
[[nodiscard]] std::string Line(Format format, bool journal, Level level, std::string_view message,
                               std::chrono::system_clock::time_point time);

void Write(Level level, std::string_view line);
// From now on the lines go to `out` (kept open by the caller) instead of
// standard error, which a Windows service does not have; null: standard
// error again.
void SetOutput(std::FILE* out);

inline void Error(std::string_view line) { Write(Level::Error, line); }
inline void Warn(std::string_view line) { Write(Level::Warn, line); }
inline void Info(std::string_view line) { Write(Level::Info, line); }
inline void Debug(std::string_view line) {
    if (Enabled(Level::Debug)) {
        Write(Level::Debug, line);
    }
}

}  // namespace vm30::forecourt::log
