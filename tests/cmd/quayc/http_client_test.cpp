#include "cmd/quayc/http_client.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(StartsOnHttps, Table) {
  EXPECT_TRUE(quayc::StartsOnHttps("https://h/f"));
  EXPECT_TRUE(quayc::StartsOnHttps("HTTPS://h/f"));
  EXPECT_FALSE(quayc::StartsOnHttps("http://h/f"));
  EXPECT_FALSE(quayc::StartsOnHttps("h/https://x"));
  EXPECT_FALSE(quayc::StartsOnHttps(""));
}

TEST(CheckScheme, OnlyWebSchemes) {
  EXPECT_FALSE(quayc::CheckScheme("http://h/f"));
  EXPECT_FALSE(quayc::CheckScheme("HTTPS://h/f"));
  EXPECT_EQ(quayc::CheckScheme("").Message(), "unsupported protocol scheme \"\"");
  EXPECT_EQ(quayc::CheckScheme("example.com/f").Message(), "unsupported protocol scheme \"\"");
  EXPECT_EQ(quayc::CheckScheme("file:///etc/passwd").Message(),
            "unsupported protocol scheme \"file\"");
  EXPECT_EQ(quayc::CheckScheme("ftp://h/f").Message(), "unsupported protocol scheme \"ftp\"");
}

}  // namespace
