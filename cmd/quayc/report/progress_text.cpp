/*
 * Formats byte counts and a rate as text for people, the summary adding the exact total as a plain
 * number.
 */
#include "cmd/quayc/report/progress_text.h"

#include <fmt/printf.h>

#include "util/units/size.h"

namespace report {

std::string ProgressText(std::int64_t total, std::int64_t len, std::int64_t rate) {
  // 50 of 200 gives 25; a len of 0 or less skips the division.
  double percent = len > 0 ? static_cast<double>(total) / static_cast<double>(len) * 100 : 0.0;
  return fmt::sprintf("downloaded[%s/%s, %.2f%%, %s/s]", units::FormatFileSize(total),
                      units::FormatFileSize(len), percent, units::FormatFileSize(rate));
}

std::string SummaryText(std::int64_t total, std::int64_t len, std::int64_t rate) {
  return fmt::sprintf("%s,[%d]", ProgressText(total, len, rate), total);
}

}  // namespace report
