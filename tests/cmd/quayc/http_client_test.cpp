/*
 * Checks the small helpers around a transfer: whether a URL starts on HTTPS, whether its scheme is
 * one the client takes, and how a libcurl failure is worded.
 */
#include "cmd/quayc/http_client.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(StartsOnHttps, Table) {
  EXPECT_TRUE(quayc::StartsOnHttps("https://h/f"));
  EXPECT_TRUE(quayc::StartsOnHttps("HTTPS://h/f"));
  EXPECT_FALSE(quayc::StartsOnHttps("http://h/f"));
  // The scheme has to be at the very start; one further inside the URL does not count.
  EXPECT_FALSE(quayc::StartsOnHttps("h/https://x"));
  EXPECT_FALSE(quayc::StartsOnHttps(""));
}

TEST(CheckScheme, OnlyWebSchemes) {
  // The result is an error, so false means the scheme is accepted, in either case of letters. A
  // URL without a scheme is refused with an empty name.
  EXPECT_FALSE(quayc::CheckScheme("http://h/f"));
  EXPECT_FALSE(quayc::CheckScheme("HTTPS://h/f"));
  EXPECT_EQ(quayc::CheckScheme("").Message(), "unsupported protocol scheme \"\"");
  EXPECT_EQ(quayc::CheckScheme("example.com/f").Message(), "unsupported protocol scheme \"\"");
  EXPECT_EQ(quayc::CheckScheme("file:///etc/passwd").Message(),
            "unsupported protocol scheme \"file\"");
  EXPECT_EQ(quayc::CheckScheme("ftp://h/f").Message(), "unsupported protocol scheme \"ftp\"");
}

// libcurl's detail when it gives one, else the code's text; a head libcurl
// gives up on says so, since libcurl words it as a lack of memory.
TEST(TransferError, WordsLibcurlsFailures) {
  struct Case {
    CURLcode code;
    const char* errbuf;
    const char* want;
  };
  // The detail loses its trailing newline and has control bytes escaped. Rows with an empty detail
  // rely on libcurl's own wording of the code.
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1 after 0 ms: Refused\n",
       "Failed to connect to 127.0.0.1 port 1 after 0 ms: Refused"},
      {CURLE_COULDNT_CONNECT, "", "Couldn't connect to server"},
      {CURLE_RECV_ERROR, "bad \x1b[2J byte", "bad \\x1b[2J byte"},
      {CURLE_OUT_OF_MEMORY, "", "the answer's head was too large (Out of memory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quayc::TransferError(c.code, c.errbuf).Message(), c.want);
  }
}

}  // namespace
