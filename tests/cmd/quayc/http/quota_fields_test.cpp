/*
 * Checks how long a client must hold its requests, as read from a response's rate-limit fields in
 * several styles. Each row builds a complete head from its fields, and QuotaWait reads it against
 * a fixed clock. An empty answer means no wait is called for, because quota is left or the fields
 * do not say enough.
 */
#include "cmd/quayc/http/quota_fields.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using std::chrono::seconds;

http::ResponseHead head(const std::vector<std::string>& fields) {
  http::ResponseHead h;
  // The status line has to come first, as the head takes its first line for the status, and the
  // empty line below completes it.
  h.Feed("HTTP/1.1 200 OK\r\n");
  for (const std::string& f : fields) h.Feed(f + "\r\n");
  h.Feed("\r\n");
  return h;
}

TEST(QuotaFields, AQuotaWithNothingLeftHoldsRequestsUntilItsReset) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    // No value and seconds(0) differ: the latter is a spent quota whose reset has already passed.
    std::optional<seconds> wait;
  };
  // Only spent policies count, and the longest of their waits wins, up to 600 seconds: "daily"
  // with t=3600 gives 600, while "burst" with r=3 has no say.
  const Case cases[] = {
      {"no fields", {}, std::nullopt},
      {"the current draft, quota left", {"RateLimit: \"default\";r=50;t=30"}, std::nullopt},
      {"the current draft, none left", {"RateLimit: \"default\";r=0;t=30"}, seconds(30)},
      {"two policies, one spent: the longest wait",
       {"RateLimit: \"burst\";r=3;t=1, \"daily\";r=0;t=3600"},
       seconds(600)},
      {"two policies spent", {"RateLimit: \"a\";r=0;t=5, \"b\";r=0;t=20"}, seconds(20)},
      {"the policy field alone says nothing left",
       {"RateLimit-Policy: \"default\";q=100;w=60"},
       std::nullopt},
      {"the earlier dictionary", {"RateLimit: limit=100, remaining=0, reset=12"}, seconds(12)},
      {"the earlier dictionary, quota left",
       {"RateLimit: limit=100, remaining=7, reset=12"},
       std::nullopt},
      {"the earliest fields", {"RateLimit-Remaining: 0", "RateLimit-Reset: 9"}, seconds(9)},
      {"no reset named", {"RateLimit-Remaining: 0"}, std::nullopt},
      {"a reset past the longest wait", {"RateLimit: \"x\";r=0;t=99999"}, seconds(600)},
      {"numbers that do not parse",
       {"RateLimit: \"x\";r=none;t=5", "RateLimit-Reset: soon"},
       std::nullopt},
      {"a negative remaining is no number", {"RateLimit: remaining=-1, reset=5"}, std::nullopt},
      {"a reset given as the time it comes",
       {"RateLimit-Remaining: 0", "RateLimit-Reset: 1800000045"},
       seconds(45)},
      {"a reset given as a time gone by", {"RateLimit: \"x\";r=0;t=1799999000"}, seconds(0)},
  };
  // Fixed so that resets given as times have known answers: 1800000045 is 45 seconds ahead, and
  // 1799999000 is 1000 seconds past, which gives 0 rather than a negative wait.
  constexpr std::time_t kNow = 1'800'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::QuotaWait(head(c.fields), kNow), c.wait);
  }
}

}  // namespace
