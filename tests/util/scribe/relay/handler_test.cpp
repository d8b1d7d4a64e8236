/*
 * Follows a PrintResult through its chained setters, first value, then error, then contents:
 * Written ends as the size of the contents on success and as -1 on failure.
 */
#include "util/scribe/relay/handler.h"

#include <gtest/gtest.h>

namespace {

TEST(PrintResult, BuiltFromValueErrorAndContents) {
  const core::Value v;
  const core::Error boom = core::Error::New("boom");

  relay::PrintResult ok;
  ok.withValue(v).withErr(core::Error()).withContents("abc");
  EXPECT_EQ(ok.Value, &v);
  EXPECT_EQ(ok.Written, 3);
  EXPECT_EQ(ok.Contents, "abc");
  EXPECT_FALSE(ok.Error);
  EXPECT_TRUE(ok.IsOK());
  EXPECT_FALSE(ok.IsFailure());

  relay::PrintResult failed;
  failed.withValue(v).withErr(boom).withContents("partial");
  EXPECT_EQ(failed.Written, -1);
  EXPECT_EQ(failed.Contents, "") << "contents are kept only on success";
  EXPECT_EQ(failed.Error, boom);
  EXPECT_FALSE(failed.IsOK());
  EXPECT_TRUE(failed.IsFailure());

  relay::PrintResult empty;
  empty.withValue(v).withErr(core::Error()).withContents("");
  // Zero bytes is a success of its own, told apart from a failure by 0 against -1.
  EXPECT_EQ(empty.Written, 0);
  EXPECT_TRUE(empty.IsOK());
}

}  // namespace
