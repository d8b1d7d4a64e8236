#include <time.h>

#include "util/core/local_time.h"

namespace core {

std::optional<std::tm> LocalTime(std::time_t t) {
  // The C run-time's conversion reads TZ when it is set, as on POSIX, and the
  // system's time zone otherwise; it fails (EINVAL) before 1970.
  std::tm local{};
  if (localtime_s(&local, &t) != 0) return std::nullopt;
  return local;
}

}  // namespace core
