// Servers whose answers contradict the request or each other: ranges that
// end before their bodies, lengths and validators that change, waits of no
// time at all. Whatever they say, the file ends as one whole version or the
// run keeps asking politely; it never ends at 100% with a mix.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::BodyFraming;
using testsupport::FaultOptions;
using testsupport::FaultServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

class LyingServerTest : public ::testing::Test {
 protected:
  testsupport::SubprocessResult Run(const FaultServer& server, std::vector<std::string> extra = {},
                                    std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> args = {"-u", server.Url("/file"), "-o", "out.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return e2e::RunRapt(dir_.Path(), args, {}, timeout);
  }
  std::string Output() { return testsupport::ReadFile(dir_ / "out.bin"); }

  TempDir dir_;
};

// Servers whose ranged answers never agree with what was asked, or with
// each other: after the second such answer rapt stops asking for ranges and
// fetches the whole file through one connection, which cannot mix versions.
TEST_F(LyingServerTest, ServersWhoseRangesNeverAgreeGetOneWholeFileStream) {
  struct Case {
    const char* name;
    FaultOptions server;
    const char* logHas;  // the line of the first disagreement
  };
  const Case cases[] = {
      {"a range that ends before its body", {.ContentRangeShort = 1000}, "bytes for the range"},
      {"a chunked range that ends before its body",
       {.ContentRangeShort = 1000, .ChunkedPartial = true},
       "answer runs past the end of its range at byte"},
      {"validators that change on every answer",
       {.ValidatorsPerAnswer = true},
       "file changed on the server: ETag"},
      {"a total that changes on every answer",
       {.TotalPerAnswer = true},
       "file changed on the server: length"},
      {"416 to every ranged request", {.RangedStatus = 416}, "error HTTP 416"},
      {"ranges answered from another offset", {.RangeOffsetShift = 1000}, "not at the requested"},
  };
  const std::string body = testsupport::RandomBytes(3 << 20, 47);
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "out.bin");
    // Throttled, so the probe cannot bring the whole file before the other
    // connections have asked for their ranges.
    c.server.RateLimit = 4 << 20;
    FaultServer server(body, c.server);
    auto r = Run(server, {"-t", "3"}, 30s);
    ASSERT_FALSE(r.TimedOut) << r.Stdout;
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_TRUE(Output() == body);
    EXPECT_NE(r.Stdout.find(c.logHas), std::string::npos) << r.Stdout;
    // With two connections (two processors) one ranged request disagrees,
    // its worker waits for the next pass, and the probe's stream, which
    // goes on past it, brings the file first: the end the give-up would
    // reach, without its line.
    const int givenUp = e2e::CountLines(r.Stdout,
                                        "the server's answers to ranged requests do not agree; "
                                        "fetching the whole file through one connection");
    if (e2e::RangeCount(3) >= 3) {
      EXPECT_EQ(givenUp, 1) << r.Stdout;
    } else {
      EXPECT_LE(givenUp, 1) << r.Stdout;
    }
  }
}

// 503 with a Retry-After of no time at all (or a date past) on every ranged
// request: the workers wait as long as the run loop would, and the log says
// it once with a count rather than once a request.
TEST_F(LyingServerTest, RetryAfterOfNoTimeMakesNoStorm) {
  const std::string body = testsupport::RandomBytes(4 << 20, 48);
  for (const char* retryAfter : {"0", "Thu, 01 Jan 1970 00:00:00 GMT"}) {
    SCOPED_TRACE(retryAfter);
    std::filesystem::remove(dir_ / "out.bin");
    // The probe is served slowly, so the run lasts while the others ask.
    FaultServer server(body,
                       {.RangedStatus = 503, .RateLimit = 256 << 10, .RetryAfter = retryAfter});
    testsupport::Subprocess p(
        e2e::RaptOptions(dir_.Path(), {"-u", server.Url("/file"), "-o", "out.bin", "-t", "3"}));
    std::this_thread::sleep_for(5s);
    p.Signal(SIGTERM);
    auto r = p.Wait(10s);
    const auto requests = server.Requests().size();
    // The probe, then each of the other two connections at most once
    // every 2 s.
    EXPECT_LE(requests, 1u + 2u * 4u) << r.Stdout;
    EXPECT_LE(e2e::CountLines(r.Stdout, "error HTTP 503 Service Unavailable"), 2) << r.Stdout;
    EXPECT_NE(r.Stdout.find("error HTTP 503 Service Unavailable ("), std::string::npos)
        << "the repeats are counted: " << r.Stdout;
  }
}

// A file replaced on the server by a shorter one while its length is not
// declared (chunked) is fetched again from byte 0, and what the old version
// left past the new one's end is cut off, with a cap above both lengths or
// none.
TEST_F(LyingServerTest, ARestartToAnUnknownLengthLeavesOnlyTheNewVersion) {
  const std::string oldBody = testsupport::RandomBytes(7'000'000, 41);
  const std::string newBody = testsupport::RandomBytes(3'000'000, 42);
  for (const char* cap : {"", "8000000"}) {
    SCOPED_TRACE(*cap ? "with a cap" : "without a cap");
    std::filesystem::remove(dir_ / "out.bin");
    // The first answer breaks at 5 MB; the next one is of the new version.
    FaultServer server(oldBody, {.Framing = BodyFraming::kChunked,
                                 .DropAfterBytes = 5'000'000,
                                 .DropLimit = 1,
                                 .ETag = "\"v1\"",
                                 .ReplaceAfterBytes = 5'000'000,
                                 .ReplacementBody = newBody,
                                 .ReplacementETag = "\"v2\""});
    std::vector<std::string> extra = {"-t", "2"};
    if (*cap) extra.insert(extra.end(), {"-m", cap});
    auto r = Run(server, extra);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_NE(r.Stdout.find("starting the file over from byte 0"), std::string::npos) << r.Stdout;
    const std::string got = Output();
    EXPECT_EQ(got.size(), newBody.size()) << "nothing of the old version past the new end";
    EXPECT_TRUE(got == newBody) << "the file is the new version, whole";
  }
}

// Weak tags cannot prove two answers alike, but two that differ prove a
// change: the ranged answers of a new version are not mixed in.
TEST_F(LyingServerTest, WeakTagsThatDifferAreAChange) {
  const std::string oldBody = testsupport::RandomBytes(3 << 20, 43);
  const std::string newBody = testsupport::Inverted(oldBody);
  // Every answer breaks at 400 KB, so requests go on after the swap.
  FaultServer server(oldBody, {.DropAfterBytes = 400'000,
                               .ETag = "W/\"v1\"",
                               .ReplaceAfterBytes = 1 << 20,
                               .ReplacementBody = newBody,
                               .ReplacementETag = "W/\"v2\""});
  auto r = Run(server, {"-t", "3"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_NE(r.Stdout.find("file changed on the server: ETag W/\"v2\" instead of W/\"v1\""),
            std::string::npos)
      << r.Stdout;
  EXPECT_TRUE(Output() == newBody) << "one whole version, never a mix";
}

// An ETag that is no entity tag rapt can send back (obs-text, which HTTP
// allows; a control character; no quotes) and no Last-Modified: ranged
// requests go without If-Range, the log says once that the identity can
// only be compared, and a tag whose bytes change is a change all the same,
// so a file replaced mid-run is never spliced from two versions.
TEST_F(LyingServerTest, OpaqueTagsThatDifferAreAChange) {
  const std::string oldBody = testsupport::RandomBytes(3 << 20, 51);
  const std::string newBody = testsupport::Inverted(oldBody);
  struct Case {
    const char* name;
    std::string before, after;
    std::string logHas;  // the change, as the log escapes it
  };
  const Case cases[] = {
      {"obs-text",
       "\"\xC3\xA9"
       "1\"",
       "\"\xC3\xA9"
       "2\"",
       "file changed on the server: ETag \"\xC3\xA9"
       "2\" instead of \"\xC3\xA9"
       "1\""},
      {"a control character", "\"a\x01\"", "\"a\x02\"",
       "file changed on the server: ETag \"a\\x02\" instead of \"a\\x01\""},
      {"no quotes", "v1", "v2", "file changed on the server: ETag v2 instead of v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "out.bin");
    // Every answer breaks at 400 KB, so requests go on after the swap.
    FaultServer server(oldBody, {.DropAfterBytes = 400'000,
                                 .ETag = c.before,
                                 .ReplaceAfterBytes = 1 << 20,
                                 .ReplacementBody = newBody,
                                 .ReplacementETag = c.after});
    auto r = Run(server, {"-t", "3"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_NE(r.Stdout.find(c.logHas), std::string::npos) << r.Stdout;
    EXPECT_EQ(e2e::CountLines(r.Stdout,
                              "cannot be sent in If-Range: the file's identity can only "
                              "be compared, not asked for"),
              1)
        << r.Stdout;
    EXPECT_TRUE(Output() == newBody) << "one whole version, never a mix";
    for (const auto& req : server.Requests()) {
      EXPECT_FALSE(req.IfRange) << "sent: " << *req.IfRange;
    }
  }
}

// A file that shrank on the server, with no validator to send as If-Range:
// the missing bytes lie past the new end, and the server answers 416 with
// its new length. That is a change, not a request to retry forever.
TEST_F(LyingServerTest, AFileThatShrankIsFetchedAgain) {
  const std::string oldBody = testsupport::RandomBytes(8 << 20, 44);
  const std::string newBody = testsupport::RandomBytes(6'000'000, 45);
  // One connection: the probe's answer breaks at 7,000,000, past the new
  // end, and the file is replaced from then on.
  FaultServer server(oldBody, {.DropAfterBytes = 7'000'000,
                               .DropLimit = 1,
                               .ReplaceAfterBytes = 7'000'000,
                               .ReplacementBody = newBody});
  auto r = Run(server, {"-t", "1"}, 30s);
  ASSERT_FALSE(r.TimedOut) << r.Stdout;
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_NE(r.Stdout.find("file changed on the server: length 6000000 instead of 8388608"),
            std::string::npos)
      << r.Stdout;
  EXPECT_TRUE(Output() == newBody);
}

// A worker told to come back in a minute does not keep the process alive
// once the other connection has brought every byte.
TEST_F(LyingServerTest, APassEndsWhenTheLastByteIsInWhoeverBroughtIt) {
  const std::string body = testsupport::RandomBytes(3 << 20, 46);
  FaultServer server(body, {.Every503 = 2, .RateLimit = 8 << 20, .RetryAfter = "60"});
  auto r = Run(server, {"-t", "2"}, 30s);
  ASSERT_FALSE(r.TimedOut) << "the run waited for the worker's Retry-After";
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_TRUE(Output() == body);
  EXPECT_NE(r.Stdout.find("error HTTP 503 Service Unavailable"), std::string::npos) << r.Stdout;
}

// A Content-Length that names no one length (two values that differ, a
// number in hex) leaves the body's end unknowable: the answer is invalid,
// the probe a failed request asked again only after the pass's pause, and
// no file is made. The same length repeated, on two lines or in one, is
// one valid length.
TEST_F(LyingServerTest, AContentLengthOfNoOneValueIsAFailedRequest) {
  const std::string body = testsupport::RandomBytes(1 << 20, 50);
  const std::string size = std::to_string(body.size());
  struct Case {
    const char* name;
    FaultOptions server;
    std::string logHas;  // empty: the answer is valid and the file comes whole
  };
  const Case cases[] = {
      {"two lengths that differ",
       {.ExtraHeaders = {"Content-Length: 1000"}},
       "[ERRO] download failed,answer with an invalid Content-Length \"" + size + ", 1000\"\n"},
      {"a length in hex",
       {.Framing = BodyFraming::kUntilClose, .ExtraHeaders = {"Content-Length: 0x400000"}},
       "[ERRO] download failed,answer with an invalid Content-Length \"0x400000\"\n"},
      {"the same length on two lines", {.ExtraHeaders = {"Content-Length: " + size}}, ""},
      {"the same length twice in one line",
       {.Framing = BodyFraming::kUntilClose,
        .ExtraHeaders = {"Content-Length: " + size + ", " + size}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "out.bin");
    FaultServer server(body, c.server);
    if (c.logHas.empty()) {
      auto r = Run(server, {"-t", "3"}, 30s);
      ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
      EXPECT_TRUE(Output() == body);
      continue;
    }
    testsupport::Subprocess p(e2e::RaptOptions(
        dir_.Path(), {"-u", server.Url("/file"), "-o", "out.bin", "-t", "3"}, {}, 30s));
    EXPECT_TRUE(p.WaitForStdout(c.logHas, 10s)) << p.Stdout();
    // Long enough for two more passes after their pauses.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(p.Running()) << "a failed probe is asked again: " << p.Stdout();
    p.Signal(SIGTERM);
    auto r = p.Wait(10s);
    EXPECT_EQ(r.ExitCode, 128 + SIGTERM) << r.Stdout;
    EXPECT_LE(server.Requests().size(), 5u) << "one probe a pass, 2 s apart";
    EXPECT_GE(e2e::CountLines(r.Stdout, c.logHas.substr(0, c.logHas.size() - 1)), 2) << r.Stdout;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin")) << "nothing is made of such an answer";
  }
}

// The run's phase is one value; each change is logged at debug level, and
// the changes form one chain from probing to done.
TEST_F(LyingServerTest, EveryChangeOfPhaseIsLoggedAtDebugLevel) {
  const std::string body = testsupport::RandomBytes(3 << 20, 49);
  testsupport::WriteFile(dir_ / "config.json", R"({"logLevel": "debug"})");
  // Ranges answered with the whole file, slowly: probing, then ranged, then
  // (unless the probe brings every byte first) the rest as a stream.
  FaultServer server(body, {.IgnoreRange = true, .RateLimit = 1 << 20});
  auto r = Run(server, {"-t", "3"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_TRUE(Output() == body);
  std::vector<std::pair<std::string, std::string>> changes;
  const std::string mark = "[DBUG] phase ";
  for (std::size_t at = r.Stdout.find(mark); at != std::string::npos;
       at = r.Stdout.find(mark, at + 1)) {
    const std::size_t from = at + mark.size(), eol = r.Stdout.find('\n', from);
    const std::string line = r.Stdout.substr(from, eol - from);
    const std::size_t arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    changes.emplace_back(line.substr(0, arrow), line.substr(arrow + 4));
  }
  ASSERT_GE(changes.size(), 2u) << r.Stdout;
  EXPECT_EQ(changes.front(), (std::pair<std::string, std::string>{"probing", "ranged"}));
  EXPECT_EQ(changes.back().second, "done");
  for (std::size_t i = 1; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].first, changes[i - 1].second) << "one chain: " << r.Stdout;
  }
}

}  // namespace
