/*
 * Feeds small hand-written response heads to the rules that judge an HTTP answer and pins what
 * comes out: the kind of verdict, the bytes it covers, the reason and the wait. The probe rule
 * sees just the answer and the time; the ranged and stream rules also get the asked byte, the
 * known length and the known validators. Tables hold the cases, so a new case is largely a new
 * row. Reasons are compared as whole texts, so rewording one breaks rows here.
 */
#include "cmd/quayc/http/answer_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace {

using http::ResponseHead;
using http::Verdict;
using Kind = Verdict::Kind;

// Each line is fed on its own with its CRLF, the status line first, and the empty line closes the
// head. A field listed twice therefore arrives as two field lines, which the repeated
// Content-Length rows need.
ResponseHead head(std::initializer_list<const char*> lines) {
  ResponseHead h;
  for (const char* l : lines) h.Feed(std::string(l) + "\r\n");
  h.Feed("\r\n");
  return h;
}

// The rules are handed the time instead of reading a clock, so a Retry-After that names a date
// gives the same seconds on every run.
constexpr std::time_t kNow = 1'700'000'000;  // 2023-11-14 22:13:20 UTC

// A change shown by the validators alone, the length the known one, may be
// a back end holding the same bytes under validators of its own; another
// length is another file, whatever the validators say.
TEST(AnswerRules, AChangeByTheValidatorsAloneIsToldApart) {
  const http::Identity known{"\"v1\"", ""};
  struct Case {
    const char* name;
    ResponseHead h;
    bool validatorsOnly;
  };
  // A 206 tells the file's length after the slash of Content-Range, a 200 by its Content-Length.
  // The last row keeps the known ETag but names 2000 bytes instead of 1000: still a change, though
  // not by the validators alone.
  const Case cases[] = {
      {"206 of another ETag",
       head({"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-199/1000", "ETag: \"v2\""}),
       true},
      {"206 of another ETag and another length",
       head({"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-199/2000", "ETag: \"v2\""}),
       false},
      {"200 of another ETag", head({"HTTP/1.1 200 OK", "Content-Length: 1000", "ETag: \"v2\""}),
       true},
      {"200 of another ETag and another length",
       head({"HTTP/1.1 200 OK", "Content-Length: 600", "ETag: \"v2\""}), false},
      {"206 of another length",
       head({"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-199/2000", "ETag: \"v1\""}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On an unchanged file the two rules part over a 200: the ranged rule reports an ignored
    // range, the stream rule takes the body. A change has to win over both outcomes, so the same
    // rows must give the same verdict from either.
    for (const bool stream : {false, true}) {
      const Verdict v = stream ? http::CheckStreamAnswer(c.h, 100, 1000, known, kNow)
                               : http::CheckRangedAnswer(c.h, 100, 1000, known, kNow);
      EXPECT_EQ(v.kind, Kind::kChanged);
      EXPECT_EQ(v.ValidatorsOnly, c.validatorsOnly);
    }
  }
}

TEST(AnswerRules, RangedAnswers) {
  struct Case {
    const char* name;
    ResponseHead h;
    Kind kind;
    const char* reason;
  };
  // A range includes its last byte: 100-199 is 100 bytes, so a Content-Length of 100 agrees and
  // 900 does not. The length told is compared with the known one before the status settles the
  // kind: a 200 of 1000 bytes is an ignored range, one of 600 a change; a 416 naming 1000 is a
  // disagreement, as byte 100 lies inside, one naming 600 a change. An unknown total leaves
  // nothing to compare.
  const Case cases[] = {
      {"206 at the asked byte",
       head({"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-199/1000"}), Kind::kAccept,
       ""},
      {"206 with unknown total",
       head({"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-199/*"}), Kind::kAccept, ""},
      {"206 elsewhere", head({"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-99/1000"}),
       Kind::kDisagree, "answer starts at byte 0, not at the requested 100"},
      {"206 whose range ends before its body",
       head({"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-199/1000",
             "Content-Length: 900"}),
       Kind::kDisagree, "answer of 900 bytes for the range 100-199"},
      {"206 whose range and body agree",
       head({"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-199/1000",
             "Content-Length: 100"}),
       Kind::kAccept, ""},
      {"206 of another length",
       head({"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-199/2000"}), Kind::kChanged,
       "file changed on the server: length 2000 instead of 1000"},
      {"206 without Content-Range", head({"HTTP/1.1 206 Partial Content"}), Kind::kDisagree,
       "HTTP 206 answer without a valid Content-Range"},
      {"200 whole file", head({"HTTP/1.1 200 OK", "Content-Length: 1000"}), Kind::kRangeIgnored,
       "server ignored the range request (HTTP 200 OK)"},
      {"200 of another length", head({"HTTP/1.1 200 OK", "Content-Length: 600"}), Kind::kChanged,
       "file changed on the server: length 600 instead of 1000"},
      {"416 for bytes inside the known length",
       head({"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */1000"}), Kind::kDisagree,
       "HTTP 416 Range Not Satisfiable"},
      {"416 naming another length: the file shrank",
       head({"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */600"}), Kind::kChanged,
       "file changed on the server: length 600 instead of 1000"},
      {"416 without a length", head({"HTTP/1.1 416 Range Not Satisfiable"}), Kind::kDisagree,
       "HTTP 416 Range Not Satisfiable"},
      {"503", head({"HTTP/1.1 503 Service Unavailable"}), Kind::kBusy,
       "HTTP 503 Service Unavailable"},
      {"429", head({"HTTP/1.1 429 Too Many Requests", "Retry-After: 7"}), Kind::kBusy,
       "HTTP 429 Too Many Requests"},
      {"404", head({"HTTP/1.1 404 Not Found"}), Kind::kRefuse, "HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = http::CheckRangedAnswer(c.h, 100, 1000, {}, kNow);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.Reason.Message(), c.reason);
    // End is one past the last byte, so 100-199 gives 200. The accepted rows share that range, so
    // the numbers can stand here and not in the table.
    if (c.kind == Kind::kAccept) {
      EXPECT_EQ(v.Offset, 100);
      EXPECT_EQ(v.End, 200) << "nothing past the answered range is written";
    }
  }
  // The end an accepted answer names, not the one asked for, bounds it.
  EXPECT_EQ(http::CheckRangedAnswer(
                head({"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-149/1000"}), 100,
                1000, {}, kNow)
                .End,
            150);
  // The wait travels beside the kind: 7 becomes seven seconds, while a busy answer without
  // Retry-After leaves it empty, which is not the same as a wait of zero.
  const ResponseHead retry = head({"HTTP/1.1 429 Too Many Requests", "Retry-After: 7"});
  EXPECT_EQ(http::CheckRangedAnswer(retry, 100, 1000, {}, kNow).RetryAfter,
            std::chrono::seconds(7));
  EXPECT_FALSE(
      http::CheckRangedAnswer(head({"HTTP/1.1 503 Service Unavailable"}), 100, 1000, {}, kNow)
          .RetryAfter);
}

// The ETag is asked first and the date only when the tags settle nothing; an answer that neither
// can tell from the known file counts as the same version.
TEST(AnswerRules, AnAnswerOfAnotherVersionIsAChange) {
  const http::Identity known{"\"v1\"", "Tue, 15 Dec 2026 10:00:00 GMT"};
  // With no ETag known the date alone identifies the file: in the last row the dates are equal, so
  // the 200 is an ignored range, not a new version.
  const http::Identity dateOnly{"", "Tue, 15 Dec 2026 10:00:00 GMT"};
  struct Case {
    const char* name;
    ResponseHead h;
    http::Identity known;
    Kind kind;
    const char* reason;
  };
  const char* partial = "HTTP/1.1 206 Partial Content";
  const char* range = "Content-Range: bytes 100-199/1000";
  // A weak tag can prove a difference but not sameness. W/"v1" against "v1" settles nothing, so
  // the dates decide, 16 against 15 December, and it is a change; W/"v2" against "v1" differs in
  // value and is a change at once. Where one side has no validator there is nothing to compare,
  // and the answer is accepted.
  const Case cases[] = {
      {"206 of the same ETag", head({partial, range, "ETag: \"v1\""}), known, Kind::kAccept, ""},
      {"206 of another ETag", head({partial, range, "ETag: \"v2\""}), known, Kind::kChanged,
       "file changed on the server: ETag \"v2\" instead of \"v1\""},
      {"the ETag decides over the date",
       head({partial, range, "ETag: \"v1\"", "Last-Modified: Wed, 16 Dec 2026 10:00:00 GMT"}),
       known, Kind::kAccept, ""},
      {"a weak ETag proves nothing; the date differs",
       head({partial, range, "ETag: W/\"v1\"", "Last-Modified: Wed, 16 Dec 2026 10:00:00 GMT"}),
       known, Kind::kChanged,
       "file changed on the server: Last-Modified Wed, 16 Dec 2026 10:00:00 GMT instead of Tue, 15 "
       "Dec 2026 10:00:00 GMT"},
      {"no validators in the answer", head({partial, range}), known, Kind::kAccept, ""},
      {"nothing known", head({partial, range, "ETag: \"v2\""}), http::Identity{}, Kind::kAccept,
       ""},
      {"weak tags that differ prove a change", head({partial, range, "ETag: W/\"v2\""}),
       http::Identity{"W/\"v1\"", ""}, Kind::kChanged,
       "file changed on the server: ETag W/\"v2\" instead of W/\"v1\""},
      {"a weak tag against a strong one of another value", head({partial, range, "ETag: W/\"v2\""}),
       known, Kind::kChanged, "file changed on the server: ETag W/\"v2\" instead of \"v1\""},
      {"equal weak tags prove nothing", head({partial, range, "ETag: W/\"v1\""}),
       http::Identity{"W/\"v1\"", ""}, Kind::kAccept, ""},
      {"200 to If-Range: a new version",
       head({"HTTP/1.1 200 OK", "Content-Length: 1000", "ETag: \"v2\""}), known, Kind::kChanged,
       "file changed on the server: ETag \"v2\" instead of \"v1\""},
      {"200 of the same version: the range was ignored",
       head({"HTTP/1.1 200 OK", "Content-Length: 1000",
             "Last-Modified: Tue, 15 Dec 2026 10:00:00 "
             "GMT"}),
       dateOnly, Kind::kRangeIgnored, "server ignored the range request (HTTP 200 OK)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = http::CheckRangedAnswer(c.h, 100, 1000, c.known, kNow);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.Reason.Message(), c.reason);
  }
  // A stream's whole-file answer of another version is a change too.
  EXPECT_EQ(
      http::CheckStreamAnswer(head({"HTTP/1.1 200 OK", "Content-Length: 1000", "ETag: \"v2\""}), 0,
                              1000, known, kNow)
          .kind,
      Kind::kChanged);
}

TEST(AnswerRules, StreamAndProbeAnswers) {
  // A stream takes a whole-file 200 from byte 0 as well as a 206 at its start.
  Verdict whole = http::CheckStreamAnswer(head({"HTTP/1.1 200 OK", "Content-Length: 1000"}), 300,
                                          1000, {}, kNow);
  EXPECT_EQ(whole.kind, Kind::kAccept);
  // The offset is where the body's first byte belongs, not the byte asked for: a whole file sent
  // for byte 300 starts at 0, and placing it at 300 would shift its contents.
  EXPECT_EQ(whole.Offset, 0);
  Verdict part = http::CheckStreamAnswer(
      head({"HTTP/1.1 206 Partial Content", "Content-Range: bytes 300-999/1000"}), 300, 1000, {},
      kNow);
  EXPECT_EQ(part.kind, Kind::kAccept);
  EXPECT_EQ(part.Offset, 300);
  EXPECT_EQ(
      http::CheckStreamAnswer(head({"HTTP/1.1 200 OK", "Content-Length: 999"}), 0, 1000, {}, kNow)
          .Reason.Message(),
      "file changed on the server: length 999 instead of 1000");
  // Unknown length: any 200 goes.
  EXPECT_EQ(http::CheckStreamAnswer(head({"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}), 0, -1,
                                    {}, kNow)
                .kind,
            Kind::kAccept);

  // The probe's rule has no known length or validators to compare with, so even a 200 without a
  // Content-Length is accepted.
  EXPECT_EQ(http::CheckProbeAnswer(head({"HTTP/1.1 200 OK"}), kNow).kind, Kind::kAccept);
  EXPECT_EQ(http::CheckProbeAnswer(head({"HTTP/1.1 404 Not Found"}), kNow).Reason.Message(),
            "HTTP 404 Not Found");
  Verdict busy =
      http::CheckProbeAnswer(head({"HTTP/1.1 503 Service Unavailable", "Retry-After: 3"}), kNow);
  EXPECT_EQ(busy.kind, Kind::kBusy);
  EXPECT_EQ(busy.RetryAfter, std::chrono::seconds(3));
}

// An answer whose Content-Length is invalid is refused by every rule that
// would use its body; one that brings no body to use is judged as before.
TEST(AnswerRules, AnInvalidContentLengthIsARefusal) {
  const char* range = "Content-Range: bytes 100-199/1000";
  // Two field lines, 100 and 1000, are joined with a comma before they are judged, so they read
  // the same as the single line in twice and one reason serves both rows.
  const char* reason = "answer with an invalid Content-Length \"100, 1000\"";
  const char* twice = "Content-Length: 100, 1000";
  struct Case {
    const char* name;
    ResponseHead h;
    Kind probe, ranged, stream;
    const char* reason;
  };
  // Repeats of one value are fine: 100 three times counts as 100, which fits the range 100-199. A
  // Transfer-Encoding makes the Content-Length void, so its bad value no longer matters. The 503
  // stays busy with its own reason, as its status outranks the bad length.
  const Case cases[] = {
      {"200, two lengths", head({"HTTP/1.1 200 OK", "Content-Length: 100", "Content-Length: 1000"}),
       Kind::kRefuse, Kind::kRefuse, Kind::kRefuse, reason},
      {"206, two lengths", head({"HTTP/1.1 206 Partial Content", range, twice}), Kind::kRefuse,
       Kind::kRefuse, Kind::kRefuse, reason},
      {"200, hex", head({"HTTP/1.1 200 OK", "Content-Length: 0x400000"}), Kind::kRefuse,
       Kind::kRefuse, Kind::kRefuse, "answer with an invalid Content-Length \"0x400000\""},
      {"206, equal lengths repeated",
       head({"HTTP/1.1 206 Partial Content", range, "Content-Length: 100, 100",
             "Content-Length: 100"}),
       Kind::kAccept, Kind::kAccept, Kind::kAccept, ""},
      {"a transfer coding voids it",
       head({"HTTP/1.1 206 Partial Content", range, "Transfer-Encoding: chunked", twice}),
       Kind::kAccept, Kind::kAccept, Kind::kAccept, ""},
      {"503 brings no body to use", head({"HTTP/1.1 503 Service Unavailable", twice}), Kind::kBusy,
       Kind::kBusy, Kind::kBusy, "HTTP 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict probe = http::CheckProbeAnswer(c.h, kNow);
    const Verdict ranged = http::CheckRangedAnswer(c.h, 100, 1000, {}, kNow);
    const Verdict stream = http::CheckStreamAnswer(c.h, 100, 1000, {}, kNow);
    EXPECT_EQ(probe.kind, c.probe);
    EXPECT_EQ(ranged.kind, c.ranged);
    EXPECT_EQ(stream.kind, c.stream);
    if (c.ranged != Kind::kAccept) {
      EXPECT_EQ(ranged.Reason.Message(), c.reason);
    }
    if (c.probe == Kind::kRefuse) {
      EXPECT_EQ(probe.Reason.Message(), c.reason);
    }
  }
}

TEST(AnswerRules, RetryAfter) {
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> want;
  };
  using std::chrono::seconds;
  // Numbers and dates end in the same range, 0 to 600. Dates count from kNow: 22:13:50 is 30
  // seconds on, 23:13:20 is 3600 and is cut to 600, and 22:00:00 has passed and gives 0, not a
  // negative wait. A number too long for 64 bits is cut as well, not rejected. An empty value, a
  // sign or trailing letters give no value, which differs from 0.
  const Case cases[] = {
      {"0", seconds(0)},
      {" 120 ", seconds(120)},
      {"600", seconds(600)},
      {"601", seconds(600)},  // at most ten minutes
      {"99999999999999999999999", seconds(600)},
      {"Tue, 14 Nov 2023 22:13:50 GMT", seconds(30)},
      {"Tue, 14 Nov 2023 23:13:20 GMT", seconds(600)},
      {"Tue, 14 Nov 2023 22:00:00 GMT", seconds(0)},  // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"12abc", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(http::ParseRetryAfter(c.value, kNow), c.want);
  }
}

// A source that says it has no such file is not asked again; a timeout, a
// wait or a server's bad moment may pass.
TEST(AnswerRules, OnlyAClientErrorSaysThereIsNoSuchFile) {
  // These are all 4xx, but 408 and 429 stand in the list below because they may pass, so a plain
  // test for the 400 range would not do.
  for (long status : {400L, 401L, 403L, 404L, 410L, 451L}) {
    EXPECT_TRUE(http::SaysNoSuchFile(status)) << status;
  }
  for (long status : {200L, 206L, 304L, 408L, 429L, 500L, 502L, 503L, 504L}) {
    EXPECT_FALSE(http::SaysNoSuchFile(status)) << status;
  }
}

}  // namespace
