/*
 * Checks the HTTP date parser against one moment written in each of the three forms, then against
 * texts that come close to a form but must be refused. A refused text gives an empty optional.
 */
#include "cmd/quayc/http/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

namespace {

TEST(HttpDate, TheThreeFormsAndNothingElse) {
  // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
  constexpr std::time_t kThen = 784111777;
  struct Case {
    const char* text;
    // Optional, since 0 is a valid answer: the 1970 row expects 0, not a failure.
    std::optional<std::time_t> when;
  };
  // The weekday is not held against the date: "Sun Nov 16" of 1994 is taken, though that day was a
  // Wednesday.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kThen},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kThen},
      {"Sun Nov  6 08:49:37 1994", kThen},
      {"Sun Nov 16 08:49:37 1994", kThen + 10 * 86400},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 14 Nov 2023 22:13:20 GMT", 1700000000},
      // A two-digit year below 69 is of this century.
      {"Tuesday, 14-Nov-23 22:13:20 GMT", 1700000000},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},      // no zone
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},  // another zone
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt},
      {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
      {"06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::ParseHttpDate(c.text), c.when);
  }
}

}  // namespace
