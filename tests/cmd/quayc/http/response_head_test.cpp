/*
 * Checks the reader of response heads, which takes one line at a time and can follow a whole
 * redirect chain. The first line of a response gives its status, later ones its fields, and the
 * empty line ends the head; a line fed after that starts the next response afresh. On top of this
 * state the tests check the questions asked of a head: whether it is the final one, its status
 * text, its body length, and a field's joined or single value. Content-Range parsing is checked on
 * its own.
 */
#include "cmd/quayc/http/response_head.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using http::ResponseHead;

// Builds a complete head from lines without their line ends. The closing empty line is needed by
// callers that ask for Length(), which declares nothing before the head is complete.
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
    // The end is the last byte itself, as the header writes it. A total of -1 stands for "*", a
    // total the server does not know.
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
    // An assertion rather than an expectation, since the lines below dereference r, which must not
    // happen when it is empty.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    // The header's end is inclusive and the span's is exclusive: "bytes 0-33/100" becomes {0, 34}.
    // That is why 9223372036854775807 is refused as an end, as adding one would overflow, while
    // 9223372036854775806 just fits.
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
  // Location came with the 302. Were it kept, the 206 would seem to carry a field its server never
  // sent.
  EXPECT_FALSE(h.Field("location")) << "a new head starts over";
  h.Feed("content-range: bytes 0-9/10\r\n");
  h.Feed("\r\n");
  EXPECT_TRUE(h.FinalEnd());
  EXPECT_EQ(h.Status(), 206);
  // The field was fed in small letters: names are matched without regard to case.
  EXPECT_EQ(h.Field("Content-Range"), "bytes 0-9/10");
  // The 206 line has no reason phrase, so the standard one for the code is filled in.
  EXPECT_EQ(h.StatusText(), "HTTP 206 Partial Content");
}

TEST(ResponseHead, InterimAndRedirectWithoutLocation) {
  ResponseHead h;
  h.Feed("HTTP/1.1 100 Continue\r\n");
  h.Feed("\r\n");
  // An interim 1xx head is complete but not final: the real answer follows on the same reader.
  EXPECT_FALSE(h.FinalEnd());
  h.Feed("HTTP/1.1 304 Not Modified\r\n");
  h.Feed("\r\n");
  EXPECT_TRUE(h.FinalEnd()) << "nothing to follow";
}

TEST(ResponseHead, StatusTextEscapesTheServersReason) {
  // A reason from the server is kept, with its escape byte made visible so that it cannot steer a
  // terminal. Without one the standard phrase is used, and 599, which has none, leaves the bare
  // number.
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
    // The status after all lines are fed; 0 when the first line was no status line, and then the
    // later "HTTP/1.1 200 OK" does not make up for it.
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
    // One column serves both checks: the rows with a real status end on a final head, and the row
    // with 0 never has one.
    EXPECT_EQ(h.FinalEnd(), c.status >= 200);
    EXPECT_EQ(h.Status(), c.status);
  }
  // The fields that came before the fake line are still there.
  ResponseHead h;
  h.Feed("HTTP/1.1 500 Internal Server Error\r\n");
  h.Feed("Content-Length: 10\r\n");
  // Taken for a new status line, this would start the head over and lose the Content-Length before
  // it. The head is still open here, so fields can be read before the empty line.
  h.Feed("HTTP/1.1 200 OK: x\r\n");
  EXPECT_EQ(h.Field("content-length"), "10");
}

TEST(ResponseHead, TheHttpLibrarysStatusWins) {
  ResponseHead h;
  h.Feed("HTTP/1.1 200 Fine\r\n");
  // The same status as the line gave, so the server's own "Fine" stays.
  h.SetStatus(200);
  EXPECT_EQ(h.StatusText(), "HTTP 200 Fine");
  // Another status drops that reason too; otherwise the text would read "HTTP 500 Fine".
  h.SetStatus(500);
  EXPECT_EQ(h.Status(), 500);
  EXPECT_EQ(h.StatusText(), "HTTP 500 Internal Server Error") << "the reason was another status's";
}

TEST(DeclaredLength, IsVoidUnderAnyTransferEncoding) {
  // An empty optional means the length is not known in advance, which differs from a declared 0.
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
    EXPECT_EQ(h.Length().Declared, want);
  }
}

}  // namespace

// One decimal number, or the same one repeated: anything else leaves the
// body's end unknowable, and the answer is invalid (a Transfer-Encoding
// still voids the field, whatever it says).
TEST(BodyLength, IsOneDecimalNumberOrTheAnswerIsInvalid) {
  struct Case {
    std::vector<const char*> fields;
    std::optional<std::int64_t> declared;
    // An empty length alone does not tell a missing field from a bad one; this reason does. It
    // quotes the value with repeated fields joined, so "42" and "4194304" show as "42, 4194304",
    // and with control bytes escaped.
    const char* invalid;  // the reason, "" for a valid or void length
  };
  const Case cases[] = {
      {{"Content-Length: 42"}, 42, ""},
      {{"Content-Length: 42, 42"}, 42, ""},
      {{"Content-Length:42 ,\t42"}, 42, ""},
      {{"Content-Length: 42", "Content-Length: 42"}, 42, ""},
      {{"Content-Length: 0"}, 0, ""},
      {{"Content-Length: 9223372036854775807"}, 9223372036854775807, ""},
      {{}, std::nullopt, ""},
      {{"Content-Length: 42", "Content-Length: 4194304"},
       std::nullopt,
       "answer with an invalid Content-Length \"42, 4194304\""},
      {{"Content-Length: 42, 43"},
       std::nullopt,
       "answer with an invalid Content-Length \"42, 43\""},
      {{"Content-Length: 0x400000"},
       std::nullopt,
       "answer with an invalid Content-Length \"0x400000\""},
      {{"Content-Length: +5"}, std::nullopt, "answer with an invalid Content-Length \"+5\""},
      {{"Content-Length: -5"}, std::nullopt, "answer with an invalid Content-Length \"-5\""},
      {{"Content-Length: 4 2"}, std::nullopt, "answer with an invalid Content-Length \"4 2\""},
      {{"Content-Length: 42,"}, std::nullopt, "answer with an invalid Content-Length \"42,\""},
      {{"Content-Length:"}, std::nullopt, "answer with an invalid Content-Length \"\""},
      {{"Content-Length: 99999999999999999999"},
       std::nullopt,
       "answer with an invalid Content-Length \"99999999999999999999\""},
      {{"Content-Length: \x1b[2J"},
       std::nullopt,
       "answer with an invalid Content-Length \"\\x1b[2J\""},
      {{"Transfer-Encoding: chunked", "Content-Length: 42", "Content-Length: 43"},
       std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const char* f : c.fields) trace += std::string(f) + "; ";
    SCOPED_TRACE(trace);
    ResponseHead h;
    h.Feed("HTTP/1.1 200 OK\r\n");
    for (const char* f : c.fields) h.Feed(std::string(f) + "\r\n");
    // Even a valid length must not show yet: a later line could still repeat it with another value
    // or add a Transfer-Encoding that voids it.
    EXPECT_FALSE(h.Length().Declared) << "read once the head is complete";
    h.Feed("\r\n");
    EXPECT_EQ(h.Length().Declared, c.declared);
    EXPECT_EQ(h.Length().Invalid.Message(), c.invalid);
  }
  // A long field is quoted by its start only.
  const std::string field = "Content-Length: 1" + std::string(500, 'x');
  const ResponseHead longOne = head({"HTTP/1.1 200 OK", field.c_str()});
  EXPECT_LT(longOne.Length().Invalid.Message().size(), 120u);
}

TEST(ResponseHead, AFieldsLinesAreOneValue) {
  // The name's case, the missing space after a colon, the trailing space and the field in between
  // must not matter: the values are joined in the order they came, with a comma and a space.
  const ResponseHead h = head({"HTTP/1.1 200 OK", "Repr-Digest: a=1", "X-Other: o",
                               "repr-digest:b=2 ", "REPR-DIGEST: c=3"});
  EXPECT_EQ(h.Field("Repr-Digest"), "a=1, b=2, c=3");
  EXPECT_EQ(h.Field("x-other"), "o");
  EXPECT_FALSE(h.Field("x-none"));
}

// A field of one value a server sends twice is that value; sent twice with
// two values it is none: neither is taken on a guess.
TEST(ResponseHead, AFieldOfOneValueSentAgainIsThatValue) {
  // The second ETag has a trailing space, which is trimmed before the two are compared. Joined
  // instead, they would read "v1", "v1", which is no entity tag.
  const ResponseHead twice = head({"HTTP/1.1 206 Partial Content", "ETag: \"v1\"",
                                   "Retry-After: 120", "etag: \"v1\" ", "Retry-After: 120",
                                   "Location: /a", "Location: /b"});
  EXPECT_EQ(twice.Single("retry-after"), "120");
  EXPECT_EQ(twice.Id().ETag, "\"v1\"");
  EXPECT_TRUE(twice.Id().StrongTag());
  // Empty both for values that disagree and for a field that is absent, so a caller cannot tell
  // the two apart from this alone.
  EXPECT_FALSE(twice.Single("location"));
  EXPECT_FALSE(twice.Single("x-none"));
  EXPECT_EQ(head({"HTTP/1.1 200 OK", "Location: /a"}).Single("Location"), "/a");
}
