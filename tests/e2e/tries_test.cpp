// -tries: a run that keeps failing ends after that many attempts in a row
// that bring no byte, with its own status and the last failure said; left
// out, a run retries for ever, as it always did.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/quayc/exit_status.h"
#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FaultOptions;
using testsupport::FaultServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

constexpr const char* kGaveUp = "[ERRO] gave up after ";

class TriesTest : public ::testing::Test {
 protected:
  std::string body_ = testsupport::RandomBytes(3 << 20, 61);
  TempDir dir_;
};

// Each kind of failure of the probe is one attempt: the run ends after as
// many as -tries says, one request each, and says the last failure.
TEST_F(TriesTest, AFailingProbeIsOneAttemptAndTheRunEndsAfterTheLimit) {
  struct Case {
    const char* name;
    FaultOptions options;
    std::string path;  // on the server; empty: a port where nothing listens
    std::string tries;
    std::size_t requests;  // the server saw
    std::string line;      // after kGaveUp
  };
  const Case cases[] = {
      {"503 forever",
       {.Status = 503},
       "/file",
       "3",
       3,
       "3 attempts in a row that brought no byte: HTTP 503 Service Unavailable"},
      {"one attempt, no retry",
       {},
       "/missing",
       "1",
       1,
       "1 attempt that brought no byte: HTTP 404 Not Found"},
      {"403",
       {.Status = 403},
       "/file",
       "2",
       2,
       "2 attempts in a row that brought no byte: HTTP 403 Forbidden"},
      {"500",
       {.Status = 500},
       "/file",
       "2",
       2,
       "2 attempts in a row that brought no byte: HTTP 500 Internal Server Error"},
      {"429",
       {.Status = 429},
       "/file",
       "2",
       2,
       "2 attempts in a row that brought no byte: HTTP 429 Too Many Requests"},
      // Ten requests of a chain each time.
      {"a redirect loop",
       {},
       "/redirect/30",
       "2",
       20,
       "2 attempts in a row that brought no byte: Maximum (9) redirects followed"},
      {"a refused connection",
       {},
       "",
       "2",
       0,
       "2 attempts in a row that brought no byte: Failed to connect to 127.0.0.1 port "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server(body_, c.options);
    std::string url = server.Url(c.path);
    if (c.path.empty()) {
      FaultServer gone("");
      url = gone.Url("/file");  // closed when gone is
    }
    const auto r =
        e2e::RunRapt(dir_.Path(), {"-u", url, "-o", "out.bin", "-tries", c.tries}, {}, 60s);
    ASSERT_TRUE(r.Exited) << r.Stdout;
    EXPECT_EQ(r.ExitCode, quayc::kExitGaveUp) << r.Stdout;
    EXPECT_EQ(e2e::CountLines(r.Stdout, kGaveUp), 1) << r.Stdout;
    EXPECT_NE(r.Stdout.find(kGaveUp + c.line), std::string::npos) << r.Stdout;
    EXPECT_EQ(r.Stdout.find("SSL_CERT_FILE"), std::string::npos) << r.Stdout;
    EXPECT_EQ(server.Requests().size(), c.requests);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin")) << "an error page is never the file";
    EXPECT_NE(r.Stdout.find("] downloaded[0.00B/0.00B, 0.00%, "), std::string::npos)
        << "the summary follows";
  }
}

// The summary's columns carry the status of a run that gave up.
TEST_F(TriesTest, TheJsonSummaryCarriesTheStatus) {
  FaultServer server(body_, {.Status = 503});
  const auto r = e2e::RunRapt(dir_.Path(), {"-u", server.Url("/file"), "-tries", "1", "-json"});
  EXPECT_EQ(r.ExitCode, quayc::kExitGaveUp) << r.Stdout;
  EXPECT_NE(r.Stdout.find("\"message\":\"gave up after 1 attempt that brought no byte: HTTP 503 "
                          "Service Unavailable\""),
            std::string::npos)
      << r.Stdout;
  EXPECT_NE(r.Stdout.find("\"exitStatus\":5"), std::string::npos) << r.Stdout;
}

// Left out, or 0 or less, -tries never ends a run: it retries as before.
TEST_F(TriesTest, WithoutALimitAFailingServerIsRetriedAsBefore) {
  for (std::vector<std::string> tries :
       {std::vector<std::string>{}, std::vector<std::string>{"-tries", "0"},
        std::vector<std::string>{"-tries", "-1"}}) {
    SCOPED_TRACE(tries.empty() ? "left out" : tries[1]);
    FaultServer server(body_, {.Status = 503});
    std::vector<std::string> args = {"-u", server.Url("/file"), "-o", "out.bin"};
    args.insert(args.end(), tries.begin(), tries.end());
    testsupport::Subprocess p(e2e::RaptOptions(dir_.Path(), args));
    EXPECT_TRUE(p.WaitForOutput(
        [&](std::string_view, std::string_view) { return server.Requests().size() >= 3; }, 30s));
    EXPECT_TRUE(p.Running());
    p.Signal(SIGTERM);
    const auto r = p.Wait(10s);
    EXPECT_EQ(r.ExitCode, 128 + SIGTERM) << r.Stdout;
    EXPECT_EQ(r.Stdout.find(kGaveUp), std::string::npos) << r.Stdout;
  }
}

// A ranged pass whose every request fails without a byte is an attempt; a
// pass that brought bytes starts the row again. The state is saved, and the
// same command continues once the server answers again.
TEST_F(TriesTest, ARangedPassWhoseRequestsAllFailIsAnAttempt) {
  // The probe's answer breaks after 512 KiB; every ranged request is 500.
  FaultServer server(body_, {.DropAfterBytes = 512 << 10, .DropLimit = 1, .RangedStatus = 500});
  const std::vector<std::string> args = {
      "-u", server.Url("/file"), "-o", "out.bin", "-t", "3", "-tries", "3"};
  auto r = e2e::RunRapt(dir_.Path(), args, {}, 60s);
  ASSERT_TRUE(r.Exited) << r.Stdout;
  EXPECT_EQ(r.ExitCode, quayc::kExitGaveUp) << r.Stdout;
  EXPECT_NE(r.Stdout.find(std::string(kGaveUp) +
                          "3 attempts in a row that brought no byte: HTTP 500 Internal Server "
                          "Error; run the same command again to continue the download\n"),
            std::string::npos)
      << r.Stdout;
  // The first pass, whose probe brought bytes, and three that brought none.
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_FALSE(requests.front().Range.has_value()) << "one probe";
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const testsupport::RecordedRequest& q) { return !q.Range; }),
            1);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "out.bin.rapt")) << "the state is saved";

  server.SetOptions({});
  r = e2e::RunRapt(dir_.Path(), args, {}, 60s);
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_TRUE(testsupport::ReadFile(dir_ / "out.bin") == body_);
}

// Counting attempts, a connection answered 503 leaves its pass rather than
// waiting in it for ever, and the Retry-After is waited out between
// attempts, even after a pass that brought bytes.
TEST_F(TriesTest, BusyRangedAnswersAreWaitedOutBetweenAttempts) {
  FaultServer server(
      body_, {.DropAfterBytes = 512 << 10, .DropLimit = 1, .RangedStatus = 503, .RetryAfter = "3"});
  const auto r = e2e::RunRapt(
      dir_.Path(), {"-u", server.Url("/file"), "-o", "out.bin", "-t", "3", "-tries", "2"}, {}, 60s);
  ASSERT_TRUE(r.Exited) << r.Stdout;
  EXPECT_EQ(r.ExitCode, quayc::kExitGaveUp) << r.Stdout;
  EXPECT_NE(r.Stdout.find(std::string(kGaveUp) +
                          "2 attempts in a row that brought no byte: HTTP 503 Service Unavailable"),
            std::string::npos)
      << r.Stdout;
  // Two waits of Retry-After's 3 seconds from the first 503 to the last
  // request: the pass that brought bytes, then the first failed attempt.
  const auto requests = server.Requests();
  auto busy = std::find_if(requests.begin(), requests.end(),
                           [](const testsupport::RecordedRequest& q) { return q.Status == 503; });
  ASSERT_NE(busy, requests.end());
  EXPECT_GE(requests.back().Arrival - busy->Arrival, 5500ms);
}

}  // namespace
