// Local time as the calendar's fields, by the system's rules for the time
// zone (TZ on POSIX, the system's zone on Windows). A free function, safe
// from any thread; one source file per platform.
#pragma once

#include <ctime>
#include <optional>

namespace core {

// t in local time; nothing when the system cannot convert it (a time out of
// its range, such as one before 1970 on Windows).
std::optional<std::tm> LocalTime(std::time_t t);

}  // namespace core
