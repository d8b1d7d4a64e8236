#include "cmd/quayc/safe_text.h"

#include <gtest/gtest.h>

namespace {

TEST(RedactUrl, HidesPasswordOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://example.com/a", "http://example.com/a"},
      {"https://user:secret@example.com/a?b=c", "https://user:***@example.com/a?b=c"},
      {"http://user@example.com/", "http://user@example.com/"},
      {"http://u:p%40ss@h:8080", "http://u:***@h:8080"},
      {"http://u:p@ss@h/x", "http://u:***@h/x"},                 // the last "@" ends the user-info
      {"http://h/path@with:colon", "http://h/path@with:colon"},  // "@" in the path
      {"not a url", "not a url"},
      {"http://h/\x1b[31mred", "http://h/\\x1b[31mred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(quayc::RedactUrl(c.url), c.want);
  }
}

TEST(EscapeControls, Table) {
  EXPECT_EQ(quayc::EscapeControls("Not Found"), "Not Found");
  EXPECT_EQ(quayc::EscapeControls("\x1b[2J\r\n\t\x7f"), "\\x1b[2J\\x0d\\x0a\\x09\\x7f");
  EXPECT_EQ(quayc::EscapeControls("a\\b"), "a\\\\b");
  EXPECT_EQ(quayc::EscapeControls("\xC2\x9B"
                                  "31m"),
            "\\u009b31m");  // C1 CSI
  EXPECT_EQ(quayc::EscapeControls("caf\xC3\xA9 \xE4\xB8\xAD"), "caf\xC3\xA9 \xE4\xB8\xAD");
  EXPECT_EQ(quayc::QuoteRemote("a\"b"), "\"a\\\"b\"");
}

}  // namespace
