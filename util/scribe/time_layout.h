// Time layouts of log lines: strftime conversions (local time) plus %L for
// the three-digit milliseconds. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace scribe {

// What a new logger prints: 2024/03/05 07:08.
inline constexpr std::string_view DefaultTimeFormat = "%Y/%m/%d %H:%M";

// t in local time, laid out by layout: every strftime conversion, and %L for
// the milliseconds within the second (000 to 999). An empty layout gives the
// empty text; so does a layout whose text would exceed 64 KiB.
std::string FormatTime(std::string_view layout, std::chrono::system_clock::time_point t);

}  // namespace scribe
