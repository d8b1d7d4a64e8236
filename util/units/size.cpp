#include "util/units/size.h"

#include <fmt/format.h>

#include <array>

namespace units {

std::string FormatFileSize(std::int64_t size) {
  struct Step {
    int shift;
    const char* suffix;
  };
  // Largest first; the first step the size reaches is used.
  static constexpr std::array<Step, 5> kSteps{
      {{50, "PB"}, {40, "TB"}, {30, "GB"}, {20, "MB"}, {10, "KB"}}};
  for (const Step& s : kSteps) {
    if (size >= (std::int64_t{1} << s.shift)) {
      // Division by a power of two is exact in double precision, so the only
      // rounding is the formatter's.
      double value = static_cast<double>(size) / static_cast<double>(std::int64_t{1} << s.shift);
      return fmt::format("{:.2f}{}", value, s.suffix);
    }
  }
  return fmt::format("{:.2f}B", static_cast<double>(size));
}

}  // namespace units
