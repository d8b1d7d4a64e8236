#include "cmd/quayc/http/response_head.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using http::ResponseHead;

ResponseHead head(std::initializer_list<const char*> lines) {
  ResponseHead h;
  for (const char* l : lines) h.Feed(std::string(l) + "\r\n");
  h.Feed("\r\n");
  return h;
}

TEST(ParseContentRange, Table) {
  struct Case {
    const char* value;
    bool ok;
    std::int64_t start, end, total;
  };
  const Case cases[] = {
      {"bytes 0-33/100", true, 0, 33, 100},
      {"bytes 60-99/*", true, 60, 99, -1},
      {" bytes 5-5/6 ", true, 5, 5, 6},
      {"bytes 9-3/100", false, 0, 0, 0},
      {"bytes 0-99/99", false, 0, 0, 0},  // end past the total
      {"bytes */100", false, 0, 0, 0},
      {"bytes -1-3/10", false, 0, 0, 0},
      {"items 0-3/10", false, 0, 0, 0},
      {"bytes 0-3", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"bytes 0-99999999999999999999/*", false, 0, 0, 0},
      {"bytes 0-9223372036854775807/*", false, 0, 0, 0},  // no end after the last byte
      {"bytes 0-9223372036854775806/*", true, 0, 9223372036854775806, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = http::ParseContentRange(c.value);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->Bytes, (http::ByteSpan{c.start, c.end + 1}));
    EXPECT_EQ(r->Total.value_or(-1), c.total);
  }
}

TEST(ResponseHead, RedirectChainEndsOnTheFinalHead) {
  ResponseHead h;
  EXPECT_EQ(h.Feed("HTTP/1.1 302 Found\r\n"), ResponseHead::Line::kStatus);
  h.Feed("Location: /next\r\n");
  h.Feed("Content-Length: 5\r\n");
  EXPECT_EQ(h.Feed("\r\n"), ResponseHead::Line::kEnd);
  EXPECT_FALSE(h.FinalEnd()) << "a 3xx with Location is followed";

  h.Feed("HTTP/2 206 \r\n");
  EXPECT_FALSE(h.Field("location")) << "a new head starts over";
  h.Feed("content-range: bytes 0-9/10\r\n");
  h.Feed("\r\n");
  EXPECT_TRUE(h.FinalEnd());
  EXPECT_EQ(h.Status(), 206);
  EXPECT_EQ(h.Field("Content-Range"), "bytes 0-9/10");
  EXPECT_EQ(h.StatusText(), "HTTP 206 Partial Content");
}

TEST(ResponseHead, InterimAndRedirectWithoutLocation) {
  ResponseHead h;
  h.Feed("HTTP/1.1 100 Continue\r\n");
  h.Feed("\r\n");
  EXPECT_FALSE(h.FinalEnd());
  h.Feed("HTTP/1.1 304 Not Modified\r\n");
  h.Feed("\r\n");
  EXPECT_TRUE(h.FinalEnd()) << "nothing to follow";
}

TEST(ResponseHead, StatusTextEscapesTheServersReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP/1.1 404 Not \x1b[31mFound\r\n", "HTTP 404 Not \\x1b[31mFound"},
      {"HTTP/2 503\r\n", "HTTP 503 Service Unavailable"},
      {"HTTP/1.1 599\r\n", "HTTP 599"},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    ResponseHead h;
    h.Feed(line);
    EXPECT_EQ(h.StatusText(), want);
  }
}

TEST(ResponseHead, OnlyTheFirstLineOfAResponseIsItsStatus) {
  struct Case {
    const char* name;
    std::vector<const char*> lines;
    long status;
  };
  const Case cases[] = {
      {"fake status line among the fields",
       {"HTTP/1.1 500 Internal Server Error\r\n", "Content-Length: 10\r\n",
        "HTTP/1.1 200 OK: x\r\n", "\r\n"},
       500},
      {"fake status line without a colon",
       {"HTTP/1.1 500 Internal Server Error\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       500},
      {"a first line that is no status line", {"X-Junk: 1\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, 0},
      {"after a redirect the next response's first line counts",
       {"HTTP/1.1 301 Moved\r\n", "Location: /x\r\n", "HTTP/1.1 200 OK\r\n", "\r\n",
        "HTTP/1.1 404 Not Found\r\n", "\r\n"},
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHead h;
    for (const char* line : c.lines) h.Feed(line);
    EXPECT_EQ(h.FinalEnd(), c.status >= 200);
    EXPECT_EQ(h.Status(), c.status);
  }
  // The fields that came before the fake line are still there.
  ResponseHead h;
  h.Feed("HTTP/1.1 500 Internal Server Error\r\n");
  h.Feed("Content-Length: 10\r\n");
  h.Feed("HTTP/1.1 200 OK: x\r\n");
  EXPECT_EQ(h.Field("content-length"), "10");
}

TEST(ResponseHead, TheHttpLibrarysStatusWins) {
  ResponseHead h;
  h.Feed("HTTP/1.1 200 Fine\r\n");
  h.SetStatus(200);
  EXPECT_EQ(h.StatusText(), "HTTP 200 Fine");
  h.SetStatus(500);
  EXPECT_EQ(h.Status(), 500);
  EXPECT_EQ(h.StatusText(), "HTTP 500 Internal Server Error") << "the reason was another status's";
}

TEST(DeclaredLength, IsVoidUnderAnyTransferEncoding) {
  const std::pair<ResponseHead, std::optional<std::int64_t>> cases[] = {
      {head({"HTTP/1.1 200 OK", "Content-Length: 5"}), 5},
      {head({"HTTP/1.1 200 OK"}), std::nullopt},
      {head({"HTTP/1.1 200 OK", "Content-Length: -5"}), std::nullopt},
      // The body then ends with its last chunk or the connection, whatever
      // Content-Length says.
      {head({"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "Content-Length: 5"}), std::nullopt},
      {head({"HTTP/1.1 200 OK", "Transfer-Encoding: gzip", "Content-Length: 5368709120"}),
       std::nullopt},
  };
  for (const auto& [h, want] : cases) {
    EXPECT_EQ(http::DeclaredLength(h), want);
  }
}

}  // namespace
