#include "cmd/quayc/http/quota_fields.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "cmd/quayc/http/answer_rules.h"

namespace http {

namespace {

std::optional<std::int64_t> number(std::string_view s) {
  s = TrimBlanks(s);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(by);
    parts.push_back(TrimBlanks(s.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The value of key in "key=value" pieces; nothing when absent.
std::optional<std::int64_t> keyed(const std::vector<std::string_view>& pieces,
                                  std::string_view key) {
  for (std::string_view piece : pieces) {
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && TrimBlanks(piece.substr(0, eq)) == key) {
      return number(piece.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// A reset this large is no count of seconds but a time (seconds since
// 1970), as some servers send it: 2001 and later.
constexpr std::int64_t kResetIsATime = 1'000'000'000;

// A quota with nothing left and the seconds until it resets at now, from
// its remaining and reset values.
std::optional<std::int64_t> exhausted(std::optional<std::int64_t> remaining,
                                      std::optional<std::int64_t> reset, std::time_t now) {
  if (!remaining || *remaining > 0 || !reset) return std::nullopt;
  if (*reset >= kResetIsATime) return std::max<std::int64_t>(*reset - now, 0);
  return reset;
}

}  // namespace

std::optional<std::chrono::seconds> QuotaWait(const ResponseHead& head, std::time_t now) {
  std::optional<std::int64_t> wait;
  const auto longer = [&](std::optional<std::int64_t> w) {
    if (w && (!wait || *w > *wait)) wait = w;
  };
  if (auto field = head.Field("ratelimit")) {
    const std::vector<std::string_view> members = split(*field, ',');
    // The dictionary of the earlier drafts names its keys in the members.
    longer(exhausted(keyed(members, "remaining"), keyed(members, "reset"), now));
    // The current draft: one item per policy, its figures in parameters.
    for (std::string_view member : members) {
      const std::vector<std::string_view> params = split(member, ';');
      longer(exhausted(keyed(params, "r"), keyed(params, "t"), now));
    }
  }
  longer(exhausted(number(head.Single("ratelimit-remaining").value_or("")),
                   number(head.Single("ratelimit-reset").value_or("")), now));
  if (!wait) return std::nullopt;
  return std::min(std::chrono::seconds(*wait), kMaxRetryAfter);
}

}  // namespace http
