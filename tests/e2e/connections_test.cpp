// How connections are opened, given up and replaced: a connection that
// stops bringing bytes while others could take its work is given up within
// seconds, a connect that never completes is given up in its time, the
// other connections open while the probe waits for its head and close
// unused when the probe brings the file alone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/stalled_listener.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FaultServer;
using testsupport::RecordedRequest;
using testsupport::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first byte of a "bytes=a-b" Range value.
std::int64_t rangeStart(const std::string& range) {
  return std::stoll(range.substr(std::string_view("bytes=").size()));
}

class ConnectionsTest : public ::testing::Test {
 protected:
  testsupport::SubprocessResult download(const std::string& url, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-u", url, "-o", "out.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return e2e::RunRapt(dir_.Path(), args, {}, 120s);
  }
  std::string output() { return testsupport::ReadFile(dir_ / "out.bin"); }

  TempDir dir_;
};

TEST_F(ConnectionsTest, AnAnswerThatStopsMidLeaseIsGivenUpAndItsBytesKept) {
  if (e2e::RangeCount(2) < 2) GTEST_SKIP() << "needs two processors for two connections";
  // The first ranged answer sends 100 kB and then nothing, holding its
  // connection open; the bytes it sent sit in its writer's buffer.
  constexpr std::int64_t kSent = 100'000;
  const std::string body = testsupport::RandomBytes(16 << 20, 31);
  FaultServer server(body,
                     {.RateLimit = 16 << 20, .StallAfterBytes = kSent, .StallRangedAnswers = 1});
  const auto started = Clock::now();
  auto r = download(server.Url("/file"), {"-t", "2"});
  const auto took = Clock::now() - started;
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(output(), body);
  // Seconds, not the minute of libcurl's low-speed limit.
  EXPECT_LT(took, 30s) << r.Stdout;
  EXPECT_EQ(e2e::CountLines(r.Stdout, " stalled (nothing for "), 1) << r.Stdout;
  EXPECT_NE(r.Stdout.find("97.66KB it held written"), std::string::npos) << r.Stdout;

  // The held bytes were written, not fetched again: no later request asks
  // for them, and the answers sent each byte about once. The probe's answer
  // counts up to the first range, where it was stopped: what the server had
  // sent past that point was on its way. So does what an answer whose range
  // another connection took a share of had sent past the share: its paced
  // slice and the sockets' buffers, up to 512 KiB a cut (a cut comes when a
  // quick stall leaves the rest of the file to two connections, as on a slow
  // build).
  std::optional<std::int64_t> stalled;
  std::int64_t probeSent = 0, rangedSent = 0;
  for (const RecordedRequest& req : server.Requests()) {
    if (!req.Range) {
      probeSent += req.BodyBytesSent;
      continue;
    }
    rangedSent += req.BodyBytesSent;
    const std::int64_t from = rangeStart(*req.Range);
    if (!stalled) {
      stalled = from;
      continue;
    }
    EXPECT_FALSE(from >= *stalled && from < *stalled + kSent) << *req.Range;
  }
  ASSERT_TRUE(stalled);
  std::string requests;
  for (const RecordedRequest& req : server.Requests()) {
    requests += fmt::format("#{} {} {} sent {}\n", req.Connection, req.Range.value_or("whole"),
                            req.Status, req.BodyBytesSent);
  }
  // Every ranged answer but the stalled one and the first that took its
  // place was a share taken of another's range.
  std::int64_t ranged = 0;
  for (const RecordedRequest& req : server.Requests()) ranged += req.Range ? 1 : 0;
  const std::int64_t cuts = std::max<std::int64_t>(ranged - 2, 0);
  EXPECT_LE(std::min(probeSent, *stalled) + rangedSent,
            static_cast<std::int64_t>(body.size()) * 102 / 100 + cuts * (512 << 10))
      << requests << r.Stdout;
}

TEST_F(ConnectionsTest, AConnectThatNeverCompletesIsGivenUpAfterTenSeconds) {
  testsupport::StalledListener listener;
  testsupport::Subprocess p(e2e::RaptOptions(dir_.Path(), {"-u", listener.Url("/file")}));
  const auto started = Clock::now();
  ASSERT_TRUE(p.WaitForStdout("download failed,", 30s)) << p.Stdout();
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 20s);
  // libcurl words it "Timeout was reached" or "Connection timeout after
  // 10000 ms", by where its timer fires.
  EXPECT_TRUE(std::regex_search(p.Stdout(), std::regex("download failed,.*[Tt]imeout")))
      << p.Stdout();
  // It is tried again, as any failed probe, until stopped.
  p.Signal(SIGINT);
  auto r = p.Wait(20s);
  EXPECT_EQ(r.ExitCode, 130);
}

TEST_F(ConnectionsTest, AConnectionAloneIsDroppedAfterTheStallTime) {
  // One connection that is never answered, and nothing else to take its
  // work: -stall is the last resort.
  const std::string body = testsupport::RandomBytes(1 << 20, 32);
  FaultServer server(body, {.SilentConnections = 1});
  const auto started = Clock::now();
  auto r = download(server.Url("/file"), {"-t", "1", "-stall", "2"});
  const auto took = Clock::now() - started;
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(output(), body);
  EXPECT_EQ(e2e::CountLines(r.Stdout, "download failed,"), 1) << r.Stdout;
  EXPECT_NE(r.Stdout.find("Less than 1 bytes/sec transferred the last 2 seconds"),
            std::string::npos)
      << r.Stdout;
  EXPECT_LT(took, 30s);
  EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST_F(ConnectionsTest, SpareConnectionsCloseUnusedWhenTheProbeBringsTheFileAlone) {
  if (e2e::RangeCount(3) < 2) GTEST_SKIP() << "needs two processors for two connections";
  const std::string body = testsupport::RandomBytes(512 << 10, 33);
  // The probe's head waits until every connection is made, so on a loaded
  // machine too the others have connected before the run is decided.
  const auto opened = static_cast<std::int64_t>(e2e::RangeCount(3));
  FaultServer server(body, {.ProbeWaitsForConnections = static_cast<int>(opened)});
  const auto started = Clock::now();
  auto r = download(server.Url("/file"), {"-t", "3"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(output(), body);
  // The others connected while the probe waited for its head: the wait above
  // ended by the count, not by its 5 s bound.
  EXPECT_LT(Clock::now() - started, 4s);
  // The server sees the probe's GET alone; the other connections closed
  // without a request.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(server.Requests()[0].Range);
  EXPECT_EQ(server.ConnectionCount(), opened);
}

}  // namespace
