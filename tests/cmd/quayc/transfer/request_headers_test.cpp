/*
 * Checks in three tables how text given as a header is split or refused, how accepted headers turn
 * into the lines of a request, and when two URLs count as one origin. ParseHeader fills a Header
 * and answers with a reason, empty on success; HeaderLines takes such Headers with a flag that
 * says whether credentials may go along.
 */
#include "cmd/quayc/transfer/request_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using transfer::Header;

TEST(ParseHeader, Table) {
  struct Case {
    // A std::string, since one row holds a NUL byte that would end a C string; its length of 16 is
    // 9 for "X-Token: ", 3, the NUL, and 3.
    std::string text;
    const char* name;  // nullptr: refused
    const char* value;
    const char* reason = "";
  };
  const Case cases[] = {
      {"X-Token: abc", "X-Token", "abc"},
      {"Authorization:Bearer a.b.c", "Authorization", "Bearer a.b.c"},
      {"User-Agent:   probe/2   ", "User-Agent", "probe/2"},
      {"Accept:", "Accept", ""},
      {"X-Odd!#$%&'*+-.^_`|~: v", "X-Odd!#$%&'*+-.^_`|~", "v"},
      {"X-Url: http://h/p?a=b:c", "X-Url", "http://h/p?a=b:c"},
      {"X-Utf8: caf\xc3\xa9", "X-Utf8", "caf\xc3\xa9"},
      {"Bearer secret", nullptr, nullptr, "a header is written \"Name: value\""},
      {": secret", nullptr, nullptr, "the header has no name"},
      {"Bearer secret: x", nullptr, nullptr,
       "a header's name holds only letters, digits and !#$%&'*+-.^_`|~"},
      {"X\r\nInjected: secret", nullptr, nullptr,
       "the header's name holds a control character or a line break"},
      {"X-Token: secret\r\nInjected: 1", nullptr, nullptr,
       "the value of header \"X-Token\" holds a control character or a line break"},
      {"X-Token: secret\n", nullptr, nullptr,
       "the value of header \"X-Token\" holds a control character or a line break"},
      {"X-Token: sec\tret", nullptr, nullptr,
       "the value of header \"X-Token\" holds a control character or a line break"},
      {std::string("X-Token: sec\0ret", 16), nullptr, nullptr,
       "the value of header \"X-Token\" holds a control character or a line break"},
      {"X-Token: sec\x7fret", nullptr, nullptr,
       "the value of header \"X-Token\" holds a control character or a line break"},
      {"X-Token: sec\xc2\x9bret", nullptr, nullptr,
       "the value of header \"X-Token\" holds a control character or a line break"},
      {"Range: bytes=0-", nullptr, nullptr, "header \"Range\" is set by rapt itself"},
      {"if-range: x", nullptr, nullptr, "header \"if-range\" is set by rapt itself"},
      {"HOST: evil", nullptr, nullptr, "header \"HOST\" is set by rapt itself"},
      {"Content-Length: 0", nullptr, nullptr, "header \"Content-Length\" is set by rapt itself"},
      {"Transfer-Encoding: chunked", nullptr, nullptr,
       "header \"Transfer-Encoding\" is set by rapt itself"},
      {"Connection: close", nullptr, nullptr, "header \"Connection\" is set by rapt itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A marker rather than empty strings, because "Accept:" rightly gives an empty value and that
    // must differ from an untouched h.
    Header h{"unset", "unset"};
    const std::string reason = transfer::ParseHeader(c.text, h);
    EXPECT_EQ(reason, c.reason);
    if (c.name != nullptr) {
      EXPECT_EQ(h.Name, c.name);
      EXPECT_EQ(h.Value, c.value);
    } else {
      EXPECT_EQ(h.Name, "unset") << "a refused header sets nothing";
      EXPECT_EQ(reason.find("secret"), std::string::npos) << "a reason never quotes the value";
    }
  }
}

TEST(HeaderLines, CredentialsGoOnlyToTheFirstOrigin) {
  const std::vector<Header> headers = {
      {"X-Token", "t"},  {"authorization", "Bearer a"},      {"Accept", ""},
      {"COOKIE", "c=1"}, {"Proxy-Authorization", "Basic p"}, {"User-Agent", "probe/2"}};
  // An empty value is written "Accept;", libcurl's form for sending a header without one;
  // "Accept:" would make it drop the header.
  EXPECT_EQ(
      transfer::HeaderLines(headers, true),
      (std::vector<std::string>{"X-Token: t", "authorization: Bearer a", "Accept;", "COOKIE: c=1",
                                "Proxy-Authorization: Basic p", "User-Agent: probe/2"}));
  // Without credentials three of the six go, matched in any letter case, and the rest keep their
  // order.
  EXPECT_EQ(transfer::HeaderLines(headers, false),
            (std::vector<std::string>{"X-Token: t", "Accept;", "User-Agent: probe/2"}));
}

TEST(SameOrigin, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"http://h/a", "http://h/b?x", true},
      {"http://h/a", "http://H:80/b", true},
      {"HTTPS://h/a", "https://h:443/", true},
      {"http://u:p@h/a", "http://h/b", true},
      {"http://h/a", "https://h/a", false},
      {"http://h:8080/a", "https://h:8080/a", false},
      {"http://h/a", "http://h:81/a", false},
      {"http://127.0.0.1:1/a", "http://localhost:1/a", false},
      {"http://h/a", "http://h.evil/a", false},
      {"http://h/a", "not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(transfer::SameOrigin(c.a, c.b), c.same);
    // The answer must not depend on which URL comes first.
    EXPECT_EQ(transfer::SameOrigin(c.b, c.a), c.same);
  }
}

}  // namespace
