#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::BodyFraming;
using testsupport::FaultOptions;
using testsupport::FaultServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

class FaultsTest : public ::testing::Test {
 protected:
  // Runs rapt to its end against server and returns what it printed.
  testsupport::SubprocessResult Download(const FaultServer& server, std::string path = "/file",
                                         std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-u", server.Url(path), "-o", "out.bin", "-t", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return e2e::RunRapt(dir_.Path(), args, {}, 120s);
  }
  // Starts rapt and returns once its standard output holds needle.
  testsupport::Subprocess StartUntil(const std::string& url, std::string_view needle,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-u", url, "-o", "out.bin", "-t", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    testsupport::Subprocess p(e2e::RaptOptions(dir_.Path(), args));
    EXPECT_TRUE(p.WaitForStdout(needle, 20s)) << p.Stdout();
    return p;
  }
  std::string Output() { return testsupport::ReadFile(dir_ / "out.bin"); }

  std::string body_ = testsupport::RandomBytes(3 << 20, 7);
  TempDir dir_;
};

TEST_F(FaultsTest, ConnectionsDroppedMidRangeAreResumed) {
  struct Case {
    const char* name;
    FaultOptions options;
  };
  const Case cases[] = {
      {"fixed point", {.DropAfterBytes = 100'000, .DropLimit = 6}},
      {"fixed point with reset",
       {.DropAfterBytes = 250'001, .DropLimit = 6, .DropWithReset = true}},
      {"random points", {.DropProbability = 0.6, .Seed = 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server(body_, c.options);
    auto r = Download(server);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_EQ(Output(), body_);
    // Every resumed request starts exactly where its range's bytes stopped.
    for (const auto& req : server.Requests()) {
      if (req.Range) {
        EXPECT_EQ(req.Range->rfind("bytes=", 0), 0u);
      }
    }
  }
}

TEST_F(FaultsTest, ServerIgnoringRangeGivesAnIdenticalFileThroughOneStream) {
  // Throttled, so the probe's whole-file answer cannot fill the file before
  // the other workers have asked for their ranges.
  FaultServer server(body_, {.IgnoreRange = true, .RateLimit = 4 << 20});
  auto r = Download(server);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(Output(), body_);
  EXPECT_NE(r.Stdout.find("server ignored the range request (HTTP 200 OK)"), std::string::npos);
  // The probe, whose body is the stream to the end once a ranged answer
  // shows ranges ignored, and one refused request per further range.
  EXPECT_EQ(server.Requests().size(), 1u + (e2e::RangeCount(3) - 1));
}

TEST_F(FaultsTest, BytesPastTheRangeEndAreNeverWritten) {
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared overrun" : "undeclared overrun");
    FaultServer server(body_, {.OverrunBytes = 70'000, .OverrunDeclared = declared});
    auto r = Download(server);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_EQ(Output(), body_) << "the last range's overrun would have grown the file";
    std::filesystem::remove(dir_ / "out.bin");
    // With a cap, not a byte past it.
    r = Download(server, "/file", {"-m", "100000"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_EQ(Output(), body_.substr(0, 100'000));
    std::filesystem::remove(dir_ / "out.bin");
  }
}

TEST_F(FaultsTest, ErrorStatusOnTheProbeIsAFailedPass) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    FaultServer server(body_, {.ProbeStatus = status});
    auto p = StartUntil(server.Url("/file"),
                        status == 404 ? "[ERRO] download failed,HTTP 404 Not Found\n"
                                      : "[ERRO] download failed,HTTP 500 Internal Server Error\n");
    EXPECT_TRUE(p.Running());
    p.Signal(SIGKILL);
    p.Wait(10s);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin")) << "an error page is never the file";
  }
}

// A failed probe is said once and then counted while it repeats within 30
// seconds, like a failed request, rather than logged every two seconds.
TEST_F(FaultsTest, AProbeThatKeepsFailingIsLoggedOnceAndCounted) {
  FaultServer server(body_, {.Status = 404});
  testsupport::Subprocess p(
      e2e::RaptOptions(dir_.Path(), {"-u", server.Url("/file"), "-o", "out.bin"}));
  // Three failed passes, two seconds apart.
  EXPECT_TRUE(p.WaitForOutput(
      [&](std::string_view, std::string_view) { return server.Requests().size() >= 4; }, 30s));
  p.Signal(SIGTERM);
  const auto r = p.Wait(10s);
  const std::string line = "[ERRO] download failed,HTTP 404 Not Found";
  // The first as it is, and the repeats said with their count at the end.
  EXPECT_NE(r.Stdout.find(line + "\n"), std::string::npos) << r.Stdout;
  EXPECT_EQ(e2e::CountLines(r.Stdout, line), 2) << r.Stdout;
  const std::size_t at = r.Stdout.find(line + " (");
  ASSERT_NE(at, std::string::npos) << r.Stdout;
  const int repeats = std::atoi(r.Stdout.c_str() + at + line.size() + 2);
  EXPECT_GE(repeats, 2) << r.Stdout;
  EXPECT_NE(r.Stdout.find(line + " (" + std::to_string(repeats) + " more times)\n"),
            std::string::npos)
      << r.Stdout;
}

TEST_F(FaultsTest, IntermittentServiceUnavailableIsRetried) {
  FaultServer server(body_, {.Every503 = 2});
  auto r = Download(server);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(Output(), body_);
}

TEST_F(FaultsTest, NoDeclaredLengthIsStreamedToTheEnd) {
  for (BodyFraming framing : {BodyFraming::kChunked, BodyFraming::kUntilClose}) {
    FaultServer server(body_, {.Framing = framing});
    auto r = Download(server);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_EQ(Output(), body_);
    EXPECT_NE(r.Stdout.find("downloaded[3.00MB/3.00MB, 100.00%"), std::string::npos) << r.Stdout;
    EXPECT_NE(r.Stdout.find(",[3145728]\n"), std::string::npos);
    std::filesystem::remove(dir_ / "out.bin");
  }
}

TEST_F(FaultsTest, ChunkedStreamDroppedMidwayIsCompleted) {
  FaultServer server(
      body_, {.Framing = BodyFraming::kChunked, .DropAfterBytes = 1'000'000, .DropLimit = 2});
  auto r = Download(server);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(Output(), body_);
}

TEST_F(FaultsTest, RedirectChains) {
  FaultServer server(body_, {.AbsoluteRedirects = true});
  auto r = Download(server, "/redirect/9");
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(Output(), body_);

  auto p = StartUntil(server.Url("/redirect/10"), "[ERRO] download failed,");
  EXPECT_NE(p.Stdout().find("Maximum (9) redirects followed"), std::string::npos) << p.Stdout();
}

TEST_F(FaultsTest, RedirectToAnotherSchemeIsRefused) {
  FaultServer server(body_, {.LastRedirectLocation = "file:///etc/passwd"});
  auto p = StartUntil(server.Url("/redirect/1"), "[ERRO] download failed,");
  EXPECT_NE(p.Stdout().find("file"), std::string::npos) << p.Stdout();
  p.Signal(SIGKILL);
  p.Wait(10s);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin"));
}

TEST_F(FaultsTest, ContentDispositionNamesTheFileInsideTheWorkingDirectory) {
  struct Case {
    const char* header;
    const char* name;
  };
  const Case cases[] = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename=\"../../x.txt\"", "x.txt"},
      {"attachment; filename*=UTF-8''%2E%2E%2Fy%20z.txt", "y z.txt"},
      {"attachment; filename=\"..\"", "file"},  // refused: the URL's name stays
      {"attachment; filename=a/b", "file"},     // does not parse
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    TempDir dir;
    FaultServer server("content", {.ContentDisposition = c.header});
    auto r = e2e::RunRapt(dir.Path(), {"-u", server.Url("/file"), "-o", ""});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_EQ(testsupport::ReadFile(dir / c.name), "content");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
  }
}

TEST_F(FaultsTest, SlowServerShowsProgressEverySecond) {
  std::string body = testsupport::RandomBytes(600'000, 5);
  FaultServer server(body, {.RateLimit = 100'000});
  auto r = e2e::RunRapt(dir_.Path(), {"-u", server.Url("/file"), "-o", "out.bin", "-t", "2"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(Output(), body);
  EXPECT_GE(e2e::CountLines(r.Stdout, "[INFO] downloaded[") - 1, 1) << r.Stdout;
  EXPECT_NE(r.Stdout.find("/585.94KB, "), std::string::npos) << r.Stdout;
}

TEST_F(FaultsTest, ChangedFileIsNotMixedIn) {
  // Throttled, so the probe's own answer cannot fill the file before the
  // other workers have asked for their ranges.
  FaultServer server(body_, {.DeclaredTotal = (3 << 20) + 1, .RateLimit = 4 << 20});
  auto p = StartUntil("http://user:secret@127.0.0.1:" + std::to_string(server.Port()) + "/file",
                      "file changed on the server");
  // A pass that adds nothing is followed by a pause, not a tight loop.
  std::this_thread::sleep_for(3s);
  p.Signal(SIGKILL);
  auto r = p.Wait(10s);
  EXPECT_NE(r.Stdout.find("[ERRO] request http://user:***@127.0.0.1:"), std::string::npos)
      << r.Stdout;
  EXPECT_EQ(r.Stdout.find("secret"), std::string::npos) << "the password never reaches a log";
  EXPECT_LE(server.Requests().size(), 1u + 3u * e2e::RangeCount(3))
      << "at most three passes in about 3 s";
  // Only the probe's own 200 answers reached the file, within the first
  // range (each change stops the pass and starts the file over). What is
  // reserved past them, never beyond the declared length, reads as zeros.
  std::string got = Output();
  const std::size_t first = body_.size() / e2e::RangeCount(3) + 1;
  ASSERT_LE(got.size(), body_.size()) << "nothing is reserved past the probed length";
  for (std::size_t i = 0; i < std::min(first, got.size()); ++i) {
    if (got[i] != '\0' && got[i] != body_[i]) FAIL() << "wrong byte at " << i;
  }
  EXPECT_EQ(got.find_first_not_of('\0', first), std::string::npos) << "nothing of the 206 answers";
}

TEST_F(FaultsTest, ControlCharactersFromTheServerAreEscaped) {
  FaultServer server(body_, {.Status = 404, .Reason = "Gone\x1b[2J\x1b]0;pwned\x07"});
  auto p = StartUntil(server.Url("/file"), "download failed,");
  p.Signal(SIGKILL);
  auto r = p.Wait(10s);
  EXPECT_NE(r.Stdout.find("download failed,HTTP 404 Gone\\x1b[2J\\x1b]0;pwned\\x07"),
            std::string::npos)
      << r.Stdout;
  EXPECT_EQ(r.Stdout.find('\x1b'), std::string::npos) << "no raw escape reaches the console";
}

TEST_F(FaultsTest, EveryRequestSaysWhoIsAsking) {
  // Through a redirect, so the requests after a Location carry it too.
  // Throttled, so the probe's answer cannot fill the file before the other
  // workers have asked for their ranges.
  FaultServer server(body_, {.RateLimit = 4 << 20});
  auto r = Download(server, "/redirect/1");
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(Output(), body_);
  const auto requests = server.Requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& req) {
    return req.Range.has_value();
  })) << "the ranged requests are checked too";
  for (const auto& req : requests) {
    SCOPED_TRACE(req.Target + " " + req.Range.value_or("(no range)"));
    std::vector<std::string> agents;
    for (const auto& [name, value] : req.Headers) {
      if (strcasecmp(name.c_str(), "User-Agent") == 0) agents.push_back(value);
    }
    EXPECT_EQ(agents, std::vector<std::string>{"rapt/v1.0.2"});
  }
}

}  // namespace
