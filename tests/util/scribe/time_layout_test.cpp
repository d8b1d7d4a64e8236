/*
 * Formats one fixed local moment under various layouts and compares the whole text. Because
 * localMoment builds the moment from local fields, the expected strings do not depend on the
 * machine's time zone.
 */
#include "util/scribe/time_layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace scribe {
namespace {

// 2024-03-05 07:08:09 local time plus `millis` milliseconds: a moment far
// from any daylight-saving change, so the local fields are exactly these.
std::chrono::system_clock::time_point localMoment(int millis) {
  // tm_year counts from 1900 and tm_mon from 0, so a month of 2 is March.
  std::tm fields{};
  fields.tm_year = 2024 - 1900;
  fields.tm_mon = 2;
  fields.tm_mday = 5;
  fields.tm_hour = 7;
  fields.tm_min = 8;
  fields.tm_sec = 9;
  // Lets mktime work out whether daylight-saving time applies.
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields)) +
         std::chrono::milliseconds(millis);
}

TEST(FormatTimeTest, Layouts) {
  // %L is the milliseconds padded to three digits, so 42 gives 042. An escaped %% must not combine
  // with the L after it, and a lone % at the end stays.
  const struct {
    std::string layout;
    int millis;
    std::string want;
  } cases[] = {
      {std::string(DefaultTimeFormat), 42, "2024/03/05 07:08"},
      {"[%m-%d %H:%M:%S.%L]", 42, "[03-05 07:08:09.042]"},
      {"%L", 0, "000"},
      {"%L", 999, "999"},
      {"%S.%L", 7, "09.007"},
      {"%%L 100%", 1, "%L 100%"},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(FormatTime(c.layout, localMoment(c.millis)), c.want);
  }
}

TEST(FormatTimeTest, LongLayoutsGrowTheBuffer) {
  std::string layout;
  std::string want;
  // 1,500 characters of layout become 2,500 of output.
  for (int i = 0; i < 500; ++i) {
    layout += "%Y-";
    want += "2024-";
  }
  EXPECT_EQ(FormatTime(layout, localMoment(0)), want);
}

}  // namespace
}  // namespace scribe
