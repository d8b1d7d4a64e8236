/*
 * Formats a half-open span as inclusive text, so [0, 100) becomes 0-99.
 */
#include "cmd/quayc/byte_span.h"

#include <fmt/format.h>

namespace quayc {

std::string RangeHeaderValue(const ByteSpan& span) {
  if (!span.End) return fmt::format("{}-", span.Begin);
  return fmt::format("{}-{}", span.Begin, *span.End - 1);
}

}  // namespace quayc
