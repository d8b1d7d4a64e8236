#include "util/scribe/time_layout.h"

#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "util/core/local_time.h"

namespace scribe {
namespace {

constexpr std::size_t maxText = 64 * 1024;

}  // namespace

std::string FormatTime(std::string_view layout, std::chrono::system_clock::time_point t) {
  if (layout.empty()) return {};
  using std::chrono::floor;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const auto whole = floor<seconds>(t);
  const auto millis = floor<milliseconds>(t - whole).count();
  const std::optional<std::tm> converted =
      core::LocalTime(std::chrono::system_clock::to_time_t(whole));
  if (!converted) return {};
  const std::tm local = *converted;

  // The layout for strftime: %L replaced by the digits, a lone % at the end
  // escaped (strftime leaves it undefined).
  std::string format;
  format.reserve(layout.size() + 2);
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] != '%') {
      format += layout[i];
    } else if (i + 1 == layout.size()) {
      format += "%%";
    } else if (layout[i + 1] == 'L') {
      format += fmt::format("{:03}", millis);
      ++i;
    } else {
      format += layout.substr(i, 2);
      ++i;
    }
  }

  // strftime reports 0 both for a full buffer and for an empty result: grow
  // the buffer a few times, then settle for the empty text.
  std::vector<char> buffer(64 + 2 * format.size());
  while (true) {
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &local);
    if (n > 0) return std::string(buffer.data(), n);
    if (buffer.size() >= maxText) return {};
    buffer.resize(std::min(buffer.size() * 4, maxText));
  }
}

}  // namespace scribe
