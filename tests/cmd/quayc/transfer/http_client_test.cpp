#include "cmd/quayc/transfer/http_client.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(StartsOnHttps, Table) {
  EXPECT_TRUE(transfer::StartsOnHttps("https://h/f"));
  EXPECT_TRUE(transfer::StartsOnHttps("HTTPS://h/f"));
  EXPECT_FALSE(transfer::StartsOnHttps("http://h/f"));
  EXPECT_FALSE(transfer::StartsOnHttps("h/https://x"));
  EXPECT_FALSE(transfer::StartsOnHttps(""));
}

TEST(CheckScheme, OnlyWebSchemes) {
  EXPECT_FALSE(transfer::CheckScheme("http://h/f"));
  EXPECT_FALSE(transfer::CheckScheme("HTTPS://h/f"));
  EXPECT_EQ(transfer::CheckScheme("").Message(), "unsupported protocol scheme \"\"");
  EXPECT_EQ(transfer::CheckScheme("example.com/f").Message(), "unsupported protocol scheme \"\"");
  EXPECT_EQ(transfer::CheckScheme("file:///etc/passwd").Message(),
            "unsupported protocol scheme \"file\"");
  EXPECT_EQ(transfer::CheckScheme("ftp://h/f").Message(), "unsupported protocol scheme \"ftp\"");
}

// A URL that no request can fetch is told from one that a server may
// refuse: the former is the user's mistake, and would be retried for ever.
TEST(CheckUrl, RefusesWhatNoRequestCanFetch) {
  struct Case {
    const char* url;
    const char* error;  // empty: taken
  };
  const Case cases[] = {
      {"http://h/f", ""},
      {"HTTPS://user:pw@h:8443/a?b#c", ""},
      {"http://127.0.0.1:1/", ""},
      {"http://[::1]/f", ""},
      {"http://h/%20x", ""},
      {"example.com/f", "the URL does not start with http:// or https://"},
      {"http:/h/f", "the URL does not start with http:// or https://"},
      {"htp://h/f", "unsupported protocol scheme \"htp\""},
      {"ftp://h/f", "unsupported protocol scheme \"ftp\""},
      {"http://h/a b", "the URL does not parse (Bad path)"},
      {"http://exa mple.com/", "the URL does not parse (Bad hostname)"},
      {"http://", "the URL does not parse (No host part in the URL)"},
      {"http://h:99999/",
       "the URL does not parse (Port number was not a decimal number between 0 "
       "and 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(transfer::CheckUrl(c.url).Message(), c.error);
  }
}

// libcurl's detail when it gives one, else the code's text; a head libcurl
// gives up on says so, since libcurl words it as a lack of memory.
TEST(TransferError, WordsLibcurlsFailures) {
  struct Case {
    CURLcode code;
    const char* errbuf;
    const char* want;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1 after 0 ms: Refused\n",
       "Failed to connect to 127.0.0.1 port 1 after 0 ms: Refused"},
      {CURLE_COULDNT_CONNECT, "", "Couldn't connect to server"},
      {CURLE_RECV_ERROR, "bad \x1b[2J byte", "bad \\x1b[2J byte"},
      {CURLE_OUT_OF_MEMORY, "", "the answer's head was too large (Out of memory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(transfer::TransferError(c.code, c.errbuf).Message(), c.want);
  }
}

}  // namespace

namespace {

// Where each redirect leads, and what of the user's credentials goes along.
TEST(RedirectTarget, Table) {
  struct Case {
    const char* from;
    const char* location;
    const char* start;
    const char* url;  // nullptr: refused with error
    const char* error = "";
  };
  const Case cases[] = {
      {"http://u:p@h/a/b", "c", "http://u:p@h/a/b", "http://u:p@h/a/c"},
      {"http://u:p@h/a/b", "/x y", "http://u:p@h/a/b", "http://u:p@h/x%20y"},
      {"http://u:p@h/a", "http://h:80/b", "http://u:p@h/a", "http://u:p@h:80/b"},
      {"http://u:p@h/a", "http://v@h/b", "http://u:p@h/a", "http://v@h/b"},
      {"http://u:p@h/a", "//other/b", "http://u:p@h/a", "http://other/b"},
      {"http://u:p@h/a", "http://v:q@other/b", "http://u:p@h/a", "http://other/b"},
      {"http://u:p@h/a", "http://u:p@h:81/b", "http://u:p@h/a", "http://h:81/b"},
      {"https://u:p@h/a", "https://h2/b", "https://u:p@h/a", "https://h2/b"},
      // Back at the first origin after a detour, its credentials come back.
      {"http://other/b", "http://h/c", "http://u:p@h/a", "http://u:p@h/c"},
      // Schemes other than http and https are refused by libcurl itself.
      {"http://h/a", "file:///etc/passwd", "http://h/a", "file:///etc/passwd"},
      {"https://h/a", "http://u:secret@h/b", "https://h/a", nullptr,
       "refused a redirect from https to \"http\": http://u:***@h/b"},
      {"https://other/a", "HTTP://h/b", "https://h/a", nullptr,
       "refused a redirect from https to \"http\": http://h/b"},
      {"http://h/a", "http://[::1", "http://h/a", nullptr,
       "The redirect target URL could not be parsed: Bad IPv6 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
    transfer::Redirect r = transfer::RedirectTarget(c.from, c.location, c.start);
    if (c.url != nullptr) {
      EXPECT_FALSE(r.Err) << r.Err.Message();
      EXPECT_EQ(r.Url, c.url);
    } else {
      EXPECT_EQ(r.Err.Message(), c.error);
    }
  }
}

}  // namespace
