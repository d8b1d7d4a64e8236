#include "util/scribe/relay/terminal/version.h"

#include <charconv>
#include <cstddef>
#include <system_error>
#include <vector>

namespace terminal {

namespace {

// "Version 10.0.1" is the shortest bracketed text taken for a version.
constexpr std::size_t minBracketedLength = 10;

// Drops one leading plus sign, as decimal text may carry one; a sign after it
// is left in place so that "+-1" stays malformed.
std::string_view withoutPlus(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  return s;
}

// The whole of s as a decimal integer; false when s is not one or does not
// fit in 64 bits.
bool parseInt(std::string_view s, std::int64_t& out) {
  s = withoutPlus(s);
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && ptr == end;
}

struct floatResult {
  double value = 0;
  core::Error err;
};

// The whole of s as a double, or an error naming s.
floatResult parseFloat(std::string_view s) {
  const std::string_view digits = withoutPlus(s);
  const char* end = digits.data() + digits.size();
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    return {0, core::Errorf("parsing \"{}\": value out of range", s)};
  }
  if (ec != std::errc() || ptr != end)
    return {0, core::Errorf("parsing \"{}\": invalid syntax", s)};
  return {value, core::Error()};
}

std::vector<std::string_view> splitAtDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

const core::Error& errUnknownVersion() {
  static const core::Error err = core::Error::New("can't determine Windows version");
  return err;
}

versionInfo parseVersion(std::string_view text) {
  const versionInfo unknown{-1, -1, errUnknownVersion()};
  const std::size_t open = text.find('[');
  const std::size_t close = text.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return unknown;
  }
  std::string_view inner = text.substr(open + 1, close - open - 1);
  if (inner.size() < minBracketedLength) return unknown;
  if (const std::size_t space = inner.find(' '); space != std::string_view::npos) {
    inner.remove_prefix(space + 1);
  }
  const std::vector<std::string_view> parts = splitAtDots(inner);
  if (parts.size() < 3) return unknown;

  std::int64_t build = 0;
  if (!parseInt(parts[2], build)) build = 0;
  const floatResult major = parseFloat(parts[0]);
  if (major.err) return {-1, -1, major.err};
  return {major.value, build, core::Error()};
}

}  // namespace terminal
