// Byte spans of the file: the half-open ByteSpan every part uses inside, and
// the conversions at the edges: the plan's inclusive Range, and the text of
// an HTTP Range header. A span's end is unknown (nullopt) while the file's
// length is: code that needs a number must say what an unknown end means.
// Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace http {

// One inclusive byte range of the plan; empty when Start > End.
struct Range {
  std::int64_t Start;
  std::int64_t End;
  friend bool operator==(const Range&, const Range&) = default;
};

// [Begin, End): the bytes from Begin up to, not including, End; up to an end
// not known yet when End is nullopt.
struct ByteSpan {
  std::int64_t Begin = 0;
  std::optional<std::int64_t> End;

  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;

  bool Open() const { return !End.has_value(); }
  bool Empty() const { return End && *End <= Begin; }
  bool Contains(std::int64_t at) const { return at >= Begin && (!End || at < *End); }
  // The bytes it holds; nullopt when its end is unknown.
  std::optional<std::int64_t> Size() const {
    if (!End) return std::nullopt;
    return *End > Begin ? *End - Begin : 0;
  }
};

// The span of an inclusive range (empty ranges give empty spans).
inline ByteSpan SpanOf(const Range& r) { return ByteSpan{r.Start, r.End + 1}; }

// The Range header's value for span without "bytes=": "a-b" with b the last
// byte, or "a-" for a span of unknown end. span must not be empty.
std::string RangeHeaderValue(const ByteSpan& span);

}  // namespace http
