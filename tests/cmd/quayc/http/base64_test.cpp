/*
 * Checks that padded base64 decodes to its exact bytes and that a text with an incomplete last
 * group gives no value.
 */
#include "cmd/quayc/http/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace http {
namespace {

TEST(DecodeBase64, PaddedGroupsGiveTheirBytesAndNothingElse) {
  // The AP8A row starts with a zero byte, so its expected length, 4, is spelled out.
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYg==", std::string("foob")},
      {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"Zm9", std::nullopt},
      {"Zm9vY", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.want);
  }
}

}  // namespace
}  // namespace http
