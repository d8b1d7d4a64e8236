/*
 * Converts with localtime_r, which fills the caller's struct instead of shared storage.
 */
#include "util/core/local_time.h"

namespace core {

std::optional<std::tm> LocalTime(std::time_t t) {
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return local;
}

}  // namespace core
