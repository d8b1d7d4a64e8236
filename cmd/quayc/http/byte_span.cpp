/*
 * Turns a half-open span into inclusive header text: [0, 100) becomes "0-99".
 */
#include "cmd/quayc/http/byte_span.h"

#include <fmt/format.h>

namespace http {

std::string RangeHeaderValue(const ByteSpan& span) {
  if (!span.End) return fmt::format("{}-", span.Begin);
  return fmt::format("{}-{}", span.Begin, *span.End - 1);
}

}  // namespace http
