/*
 * Checks the digest test of one byte range: the body comes in pieces, and Finish tells whether it
 * matched, differed or ended early.
 */
#include "cmd/quayc/http/range_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::RangeCheck;

TEST(RangeCheck, TellsAMatchAMismatchAndABodyCutShort) {
  const std::string range = "0123456789";
  http::Hasher h(http::DigestAlgorithm::kSha256);
  h.Update(range);
  const http::ExpectedDigest right{http::DigestAlgorithm::kSha256, h.Final(),
                                   "Content-Digest sha-256"};
  http::ExpectedDigest wrong = right;
  // Inverting one byte keeps the digest's length but makes sure it differs.
  wrong.Value[0] = static_cast<char>(~wrong.Value[0]);
  struct Case {
    const char* name;
    std::vector<http::ExpectedDigest> expected;
    std::string body;
    RangeCheck::Result result;
  };
  // The short body is paired with the wrong digest on purpose: 9 of 10 bytes must give
  // kIncomplete, not kMismatch. With two digests, one that fails is enough.
  const Case cases[] = {
      {"right", {right}, range, RangeCheck::Result::kMatch},
      {"wrong", {wrong}, range, RangeCheck::Result::kMismatch},
      {"one of two wrong", {right, wrong}, range, RangeCheck::Result::kMismatch},
      {"cut short", {wrong}, range.substr(0, 9), RangeCheck::Result::kIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The span's end is exclusive: {100, 110} is the ten bytes that the message calls 100-109.
    RangeCheck check(c.expected, http::ByteSpan{100, 110});
    check.Update(c.body.substr(0, 4));
    check.Update(c.body.substr(4));
    EXPECT_EQ(check.Finish(), c.result);
    if (c.result == RangeCheck::Result::kMismatch) {
      EXPECT_EQ(check.Why(), "bytes 100-109 do not match their Content-Digest sha-256: expected " +
                                 http::HexOf(wrong.Value) + ", got " + http::HexOf(right.Value));
    }
  }
}

}  // namespace
