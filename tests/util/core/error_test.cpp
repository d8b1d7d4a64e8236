/*
 * Pins core::Error equality to copies of one New call, not message text, and the default value as
 * "no error".
 */
#include "util/core/error.h"

#include <gtest/gtest.h>

namespace {

TEST(Error, IdentityNotText) {
  const core::Error a = core::Error::New("boom");
  const core::Error b = core::Error::New("boom");
  core::Error copy = a;
  EXPECT_TRUE(a);
  EXPECT_EQ(a, copy);
  EXPECT_FALSE(a == b) << "equal texts made apart are different errors";
  EXPECT_EQ(core::Error(), core::Error());
  // False means success, which callers' `if (err)` checks rely on.
  EXPECT_FALSE(core::Error());
  EXPECT_EQ(core::Error().Message(), "");
  EXPECT_EQ(fmt::format("x {}", a), "x boom");
}

}  // namespace
