// Texts at the service's edges: the driver's Windows-1251 messages turned
// into UTF-8 for JSON and the log, and the time stamps of records.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vm30::forecourt {

std::string Utf8FromWin1251(std::string_view text);

// "2026-12-18T10:00:00.123Z" (UTC, milliseconds): the form stored and
// served, whose text order is its time order.
std::string FormatTime(std::chrono::system_clock::time_point time);
// The same, for log lines.
std::string FormatTimeMs(std::chrono::system_clock::time_point time);
// Accepts "YYYY-MM-DDTHH:MM:SSZ" (optionally with fractional seconds) and
// gives it in the stored form; nothing for any other text or an impossible
// date.
std::optional<std::string> NormaliseTime(std::string_view text);

}  // namespace vm30::forecourt
