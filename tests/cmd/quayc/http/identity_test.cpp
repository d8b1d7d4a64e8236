#include "cmd/quayc/http/identity.h"

#include <gtest/gtest.h>

namespace {

using http::Comparison;
using http::Identity;
using Result = Comparison::Result;

TEST(Identity, EntityTags) {
  struct Case {
    const char* header;
    const char* entity;  // EntityTag
    const char* strong;  // StrongETag
  };
  const Case cases[] = {
      {"\"abc\"", "\"abc\"", "\"abc\""},
      {"  \"abc\"\t", "\"abc\"", "\"abc\""},
      {"\"\"", "\"\"", "\"\""},
      {"W/\"abc\"", "W/\"abc\"", ""},
      {" W/\"abc\" ", "W/\"abc\"", ""},
      {"w/\"abc\"", "", ""},  // the prefix is case-sensitive
      {"W/abc", "", ""},
      {"abc", "", ""},
      {"\"abc", "", ""},
      {"\"a\"b\"", "", ""},
      {"\"a b\"", "", ""},
      {"\"caf\xC3\xA9\"", "", ""},
      {"", "", ""},
      {"\"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(http::EntityTag(c.header), c.entity);
    EXPECT_EQ(http::StrongETag(c.header), c.strong);
  }
}

TEST(Identity, IfRangeNeverSendsAWeakTag) {
  const char* lm = "Tue, 15 Dec 2026 10:00:00 GMT";
  EXPECT_EQ(Identity::From("\"v1\"", lm).IfRange(), "\"v1\"");
  EXPECT_EQ(Identity::From("W/\"v1\"", lm).IfRange(), lm);
  EXPECT_EQ(Identity::From("W/\"v1\"", std::nullopt).IfRange(), "");
  EXPECT_EQ(Identity::From("garbage", std::nullopt).IfRange(), "");
}

TEST(Identity, CompareUsesWhatBothSidesHave) {
  const char* lm = "Tue, 15 Dec 2026 10:00:00 GMT";
  const char* lm2 = "Wed, 16 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    Identity known;
    Identity now;
    Result want;
    const char* why;
  };
  const Case cases[] = {
      {"same strong tag", {"\"v1\"", lm}, {"\"v1\"", lm}, Result::kSame, ""},
      {"other strong tag",
       {"\"v1\"", lm},
       {"\"v2\"", lm},
       Result::kDiffers,
       "ETag \"v2\" instead of \"v1\""},
      {"a strong tag decides over the date", {"\"v1\"", lm}, {"\"v1\"", lm2}, Result::kSame, ""},
      {"weak tags that differ",
       {"W/\"v1\"", ""},
       {"W/\"v2\"", ""},
       Result::kDiffers,
       "ETag W/\"v2\" instead of W/\"v1\""},
      {"equal weak tags prove nothing", {"W/\"v1\"", ""}, {"W/\"v1\"", ""}, Result::kUnknown, ""},
      {"equal weak tags, the date decides",
       {"W/\"v1\"", lm},
       {"W/\"v1\"", lm2},
       Result::kDiffers,
       "Last-Modified Wed, 16 Dec 2026 10:00:00 GMT instead of Tue, 15 Dec 2026 10:00:00 GMT"},
      {"weak against strong, same value", {"\"v1\"", lm}, {"W/\"v1\"", lm}, Result::kSame, ""},
      {"date only", {"", lm}, {"", lm}, Result::kSame, ""},
      {"a tag on one side only", {"\"v1\"", ""}, {"", lm}, Result::kUnknown, ""},
      {"a tag now only, the dates agree", {"", lm}, {"\"v9\"", lm}, Result::kSame, ""},
      {"date only, changed",
       {"", lm},
       {"", lm2},
       Result::kDiffers,
       "Last-Modified Wed, 16 Dec 2026 10:00:00 GMT instead of Tue, 15 Dec 2026 10:00:00 GMT"},
      {"weak against strong, other dates",
       {"\"v1\"", lm},
       {"W/\"v1\"", lm2},
       Result::kDiffers,
       "Last-Modified Wed, 16 Dec 2026 10:00:00 GMT instead of Tue, 15 Dec 2026 10:00:00 GMT"},
      {"nothing", {}, {}, Result::kUnknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Comparison got = http::Compare(c.known, c.now);
    EXPECT_EQ(got.result, c.want);
    EXPECT_EQ(got.Why, c.why);
  }
}

}  // namespace
