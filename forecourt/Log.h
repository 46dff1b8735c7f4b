// One line per event on standard error. Under systemd (JOURNAL_STREAM set)
// each line carries the journal's priority prefix instead of a time stamp.
// Nothing secret is ever passed here: callers log what happened, never a
// token or an Authorization header.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace vm30::forecourt::log {

enum class Level : int { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// "error", "warn", "info" or "debug"; anything else leaves the level as it was.
void SetLevel(std::string_view level);
[[nodiscard]] bool Enabled(Level level);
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
