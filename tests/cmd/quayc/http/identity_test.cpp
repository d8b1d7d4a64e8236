/*
 * Checks how a response's ETag and Last-Modified become an identity, what of it may be sent back
 * as If-Range, and how two identities are compared. A tag is strong, weak or opaque, and that kind
 * decides its use: a strong one can be sent back and can settle a comparison alone, while a weak
 * or opaque one is never sent and leaves the word to the date when both sides have one. The tests
 * go from reading the header to the choice for If-Range and then to the comparison.
 */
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
    // Empty for a weak tag as well as for a text that is no entity tag, so an empty result here
    // does not tell the two apart; the entity column does.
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
  // With a strong tag and a date at hand the tag wins. The lines below take the tag's use away,
  // then the date too, which leaves an empty string: nothing to send.
  EXPECT_EQ(Identity::From("\"v1\"", lm).IfRange(), "\"v1\"");
  EXPECT_EQ(Identity::From("W/\"v1\"", lm).IfRange(), lm);
  EXPECT_EQ(Identity::From("W/\"v1\"", std::nullopt).IfRange(), "");
  EXPECT_EQ(Identity::From("garbage", std::nullopt).IfRange(), "");
}

// An ETag that is no entity tag rapt keeps (obs-text, which HTTP allows; a
// control character; no quotes) is kept as sent: it names the version, but
// is never sent back.
TEST(Identity, AnOpaqueTagIsKeptButNeverSent) {
  const char* lm = "Tue, 15 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* header;
    const char* kept;
    // True when a tag is kept though it is no well-formed entity tag. A missing header gives an
    // empty tag, which is not opaque.
    bool opaque;
  };
  const Case cases[] = {
      {" \"\xC3\xA9"
       "1\" ",
       "\"\xC3\xA9"
       "1\"",
       true},
      {"\"a\x01"
       "b\"",
       "\"a\x01"
       "b\"",
       true},
      {"v1", "v1", true},
      {"W/\"\xFF\"", "W/\"\xFF\"", true},
      {"\"v1\"", "\"v1\"", false},
      {"W/\"v1\"", "W/\"v1\"", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the control and non-ASCII bytes of these headers, so the trace stays
    // readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c.header)));
    // No date is given, so the If-Range check below sees what the tag alone allows.
    const Identity id = Identity::From(c.header, std::nullopt);
    EXPECT_EQ(id.ETag, c.kept);
    EXPECT_EQ(id.OpaqueTag(), c.opaque);
    // Only a tag that is not opaque and starts with a quote is sent. W/"v1" starts with W and is
    // held back; "a\x01b" starts with a quote, so it takes the opaque flag to exclude it.
    EXPECT_EQ(id.IfRange(), c.opaque || c.kept[0] != '"' ? "" : c.kept);
    EXPECT_EQ(Identity::From(c.header, lm).IfRange(), c.opaque || c.kept[0] != '"' ? lm : c.kept)
        << "the date is sent in its place";
  }
}

// The tags are looked at first. Two different tags of the same strength mean another file, and
// equal strong ones the same file whatever the dates say. Equal weak tags, a strong tag against a
// weak one of the same value, or a tag on one side only leave it to the dates; without two dates
// the result is kUnknown. Equal opaque tags are in between: they give kSame unless two dates
// differ.
TEST(Identity, CompareUsesWhatBothSidesHave) {
  const char* lm = "Tue, 15 Dec 2026 10:00:00 GMT";
  const char* lm2 = "Wed, 16 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    // Each identity is written as tag, then date, with "" for a part the server did not send.
    Identity known;
    Identity now;
    Result want;
    // Filled for kDiffers alone. It quotes the new value first: known "v1" and now "v2" give "v2"
    // instead of "v1".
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
      // Opaque tags are compared byte for byte: a change of the bytes is a
      // change of the file.
      {"opaque tags that differ",
       {"\"\xC3\xA9"
        "1\"",
        ""},
       {"\"\xC3\xA9"
        "2\"",
        ""},
       Result::kDiffers,
       "ETag \"\xC3\xA9"
       "2\" instead of \"\xC3\xA9"
       "1\""},
      {"tags with a control character that differ",
       {"\"a\x01\"", ""},
       {"\"a\x02\"", ""},
       Result::kDiffers,
       "ETag \"a\x02\" instead of \"a\x01\""},
      {"unquoted tags that differ",
       {"v1", ""},
       {"v2", ""},
       Result::kDiffers,
       "ETag v2 instead of v1"},
      {"an opaque tag against an entity tag",
       {"\"v1\"", ""},
       {"v1", ""},
       Result::kDiffers,
       "ETag v1 instead of \"v1\""},
      {"equal opaque tags", {"v1", ""}, {"v1", ""}, Result::kSame, ""},
      {"equal opaque tags, one date", {"v1", lm}, {"v1", ""}, Result::kSame, ""},
      {"equal opaque tags, the dates decide",
       {"v1", lm},
       {"v1", lm2},
       Result::kDiffers,
       "Last-Modified Wed, 16 Dec 2026 10:00:00 GMT instead of Tue, 15 Dec 2026 10:00:00 GMT"},
      {"equal weak opaque tags prove nothing", {"W/v1", ""}, {"W/v1", ""}, Result::kUnknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument order counts: swapping the two would turn the reason's wording around.
    Comparison got = http::Compare(c.known, c.now);
    EXPECT_EQ(got.result, c.want);
    EXPECT_EQ(got.Why, c.why);
  }
}

}  // namespace
