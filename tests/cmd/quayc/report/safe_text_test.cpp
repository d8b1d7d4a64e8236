#include "cmd/quayc/report/safe_text.h"

#include <gtest/gtest.h>

namespace {

TEST(RedactUrl, HidesPasswordsAndLoneUserNames) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://example.com/a", "http://example.com/a"},
      {"https://user:secret@example.com/a?b=c", "https://user:***@example.com/a?b=c"},
      // A user name without a password is often a token.
      {"http://user@example.com/", "http://***@example.com/"},
      {"https://ghp_TOKEN123@host/repo", "https://***@host/repo"},
      {"http://@host/", "http://***@host/"},
      {"http://u:p%40ss@h:8080", "http://u:***@h:8080"},
      {"http://u:p@ss@h/x", "http://u:***@h/x"},                 // the last "@" ends the user-info
      {"http://h/path@with:colon", "http://h/path@with:colon"},  // "@" in the path
      {"http://h?q=a@b", "http://h?q=a@b"},                      // "@" in the query
      {"not a url", "not a url"},
      {"http://h/\x1b[31mred", "http://h/\\x1b[31mred"},
      {"http://to\x1bken@h/", "http://***@h/"},
      // Without "://", read as a URL whose scheme is guessed: a user-info
      // at the start, or after a scheme and any slashes, is hidden too.
      {"user:pw@host/f", "user:***@host/f"},
      {"token@host/f", "***@host/f"},
      {"http:/user:pw@host/f", "http:/user:***@host/f"},
      {"host/path@with:colon", "host/path@with:colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(report::RedactUrl(c.url), c.want);
  }
}

// What a state file may keep of a URL: no user-info, query or fragment,
// since a signed link's query is its signature.
TEST(BareUrl, DropsUserInfoQueryAndFragment) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://example.com/a", "http://example.com/a"},
      {"https://user:secret@example.com/a/b.iso?X-Amz-Signature=abc&X-Amz-Expires=3600",
       "https://example.com/a/b.iso"},
      {"https://ghp_TOKEN@host:8443/repo#part", "https://host:8443/repo"},
      {"http://h?q=a@b", "http://h"},
      {"http://h/path@with:colon?x", "http://h/path@with:colon"},
      {"http://u:p@ss@h/x", "http://h/x"},
      {"token@host/f?sig=1", "host/f"},
      {"http://h/\x1b[31mred?s", "http://h/\\x1b[31mred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(report::BareUrl(c.url), c.want);
  }
}

TEST(QuoteUrl, RedactsThenQuotesAsQuoteRemote) {
  EXPECT_EQ(report::QuoteUrl("http://u:pw@h/a b"), "\"http://u:***@h/a b\"");
  EXPECT_EQ(report::QuoteUrl("http://h/\"\\\x1b"), "\"http://h/\\\"\\\\\\x1b\"");
}

TEST(EscapeControls, Table) {
  struct Case {
    std::string_view text;
    std::string_view controls;  // EscapeControls
    std::string_view message;   // EscapeMessage
    bool control;               // HoldsControl
    bool bidi = false;          // HoldsBidiControl
  };
  const Case cases[] = {
      {"Not Found", "Not Found", "Not Found", false},
      {"\x1b[2J\r\n\t\x7f", "\\x1b[2J\\x0d\\x0a\\x09\\x7f", "\\x1b[2J\\x0d\\x0a\\x09\\x7f", true},
      {"a\\b", "a\\\\b", "a\\b", false},
      // C1 CSI encoded in UTF-8, and as the single byte an 8-bit terminal reads.
      {"\xC2\x9B"
       "31m",
       "\\u009b31m", "\\u009b31m", true},
      {"\x9b"
       "31m",
       "\\x9b31m", "\\x9b31m", true},
      {"a\x85z", "a\\x85z", "a\\x85z", true},  // NEL
      // Stray bytes that are no UTF-8: a Latin-1 e-acute, a cut sequence, an
      // overlong slash.
      {"caf\xE9", "caf\\xe9", "caf\\xe9", false},
      {"\xE4\xB8", "\\xe4\\xb8", "\\xe4\\xb8", false},
      {"\xC0\xAF", "\\xc0\\xaf", "\\xc0\\xaf", false},
      // Valid UTF-8 stays, including characters whose bytes lie in 0x80-0x9f
      // (U+011B is C4 9B) and U+00A0 just past the C1 range.
      {"caf\xC3\xA9 \xE4\xB8\xAD \xC4\x9B \xC2\xA0", "caf\xC3\xA9 \xE4\xB8\xAD \xC4\x9B \xC2\xA0",
       "caf\xC3\xA9 \xE4\xB8\xAD \xC4\x9B \xC2\xA0", false},
      {std::string_view("a\0b", 3), "a\\x00b", "a\\x00b", true},
      // Bidirectional controls reorder what a console shows: the override
      // U+202E, the isolates U+2066 and U+2069, the marks U+200F and U+061C.
      {"txt.\xE2\x80\xAE"
       "exe",
       "txt.\\u202eexe", "txt.\\u202eexe", false, true},
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069", "\\u2066x\\u2069", false, true},
      {"a\xE2\x80\x8F\xD8\x9C", "a\\u200f\\u061c", "a\\u200f\\u061c", false, true},
      // Their neighbours are text: U+200D (joiner), U+202F (narrow no-break
      // space), U+061B (Arabic semicolon).
      {"\xE2\x80\x8D\xE2\x80\xAF\xD8\x9B", "\xE2\x80\x8D\xE2\x80\xAF\xD8\x9B",
       "\xE2\x80\x8D\xE2\x80\xAF\xD8\x9B", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(report::EscapeControls(c.text), c.controls);
    EXPECT_EQ(report::EscapeMessage(c.text), c.message);
    EXPECT_EQ(report::HoldsControl(c.text), c.control);
    EXPECT_EQ(report::HoldsBidiControl(c.text), c.bidi);
    // Escaped text is safe: a second pass of EscapeMessage changes nothing.
    EXPECT_EQ(report::EscapeMessage(c.controls), c.controls);
    EXPECT_FALSE(report::HoldsControl(c.controls));
    EXPECT_FALSE(report::HoldsBidiControl(c.controls));
  }
  EXPECT_EQ(report::QuoteRemote("a\"b\x1b"), "\"a\\\"b\\x1b\"");
}

}  // namespace
