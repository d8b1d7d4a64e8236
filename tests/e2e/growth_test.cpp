// How many connections a download runs: with -max-connections it grows
// while more bring more and settles at the count a server takes, never
// asking again on a connection the server refused; a quota the server
// says is used up holds every request until its reset; without the option
// the count is -t's, as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FaultOptions;
using testsupport::FaultServer;
using testsupport::RecordedRequest;
using testsupport::TempDir;
using namespace std::chrono_literals;

class GrowthTest : public ::testing::Test {
 protected:
  testsupport::SubprocessResult download(const FaultServer& server,
                                         std::vector<std::string> extra) {
    std::vector<std::string> args = {"-u", server.Url("/file"), "-o", "out.bin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return e2e::RunRapt(dir_.Path(), args, {}, 120s);
  }
  std::string output() { return testsupport::ReadFile(dir_ / "out.bin"); }

  TempDir dir_;
};

// Every connection is held to 1 MiB/s, and the server serves four at once,
// answering 503 to any more: the count grows past -t, is refused past four,
// and settles at what worked, said once; a refused connection's bytes are
// left to the others, never asked for in a loop.
TEST_F(GrowthTest, ConnectionsGrowWhileTheyBringMoreAndSettleAtWhatTheServerTakes) {
  const std::string body = testsupport::RandomBytes(16 << 20, 51);
  FaultServer server(body, {.MaxAnswersAtOnce = 4, .RateLimit = 1 << 20});
  auto r = download(server, {"-t", "2", "-max-connections", "16"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(output(), body);

  EXPECT_GE(e2e::CountLines(r.Stdout, "] opening "), 1) << r.Stdout;
  EXPECT_EQ(e2e::CountLines(r.Stdout, "] refused: HTTP 503 Service Unavailable; at most "), 1)
      << r.Stdout;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(r.Stdout, m, std::regex(R"(at most (\d+) connections from now on)")))
      << r.Stdout;
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_LE(std::stoi(m[1]), 4);
  // No growth after the refusal.
  const std::size_t refusedLine = r.Stdout.find("] refused: ");
  EXPECT_EQ(r.Stdout.find("] opening ", refusedLine), std::string::npos) << r.Stdout;

  // Never a storm of refused requests: a connection refused before it
  // brought a byte closes (its worker ends), and one that has worked waits
  // two seconds at least before it asks again on the connection refused.
  // (A server that counts a connection until it notices its close may
  // refuse the next one of a worker whose range a split cut short.)
  std::map<std::int64_t, std::chrono::steady_clock::time_point> refusedAt;
  int refusals = 0;
  for (const RecordedRequest& req : server.Requests()) {
    if (auto it = refusedAt.find(req.Connection); it != refusedAt.end()) {
      EXPECT_GE(req.Arrival - it->second, 1900ms) << "connection " << req.Connection;
      refusedAt.erase(it);
    }
    if (req.Status == 503) {
      refusedAt[req.Connection] = req.Arrival;
      ++refusals;
    }
  }
  EXPECT_GE(refusals, 1);
  EXPECT_LE(refusals, 32);
}

// Without -max-connections nothing grows: the run opens -t's connections
// and no other line is said.
TEST_F(GrowthTest, WithoutTheOptionTheCountIsT) {
  const std::string body = testsupport::RandomBytes(4 << 20, 52);
  FaultServer server(body, {.RateLimit = 1 << 20});
  auto r = download(server, {"-t", "2"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(output(), body);
  EXPECT_EQ(r.Stdout.find("] opening "), std::string::npos) << r.Stdout;
  EXPECT_EQ(server.ConnectionCount(), static_cast<std::int64_t>(e2e::RangeCount(2)));
}

// Every answer says, in a RateLimit field, that the quota has nothing left
// until a second from now, and is cut after 512 KiB so that the file takes
// many requests: no worker asks again before the reset. Two workers ask
// for ranges (the second connection, and the probe's once its body is
// cut), so of any three ranged requests the first and the last are a
// second apart.
TEST_F(GrowthTest, AQuotaWithNothingLeftHoldsEveryRequestUntilItsReset) {
  if (e2e::RangeCount(2) < 2) GTEST_SKIP() << "needs two processors for two connections";
  const std::string body = testsupport::RandomBytes(3 << 20, 53);
  FaultServer server(body, {.DropAfterBytes = 512 << 10,
                            .ExtraHeaders = {"RateLimit: limit=100, remaining=0, reset=1"}});
  auto r = download(server, {"-t", "2"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(output(), body);
  std::vector<std::chrono::steady_clock::time_point> ranged;
  for (const RecordedRequest& req : server.Requests()) {
    if (req.Range) ranged.push_back(req.Arrival);
  }
  std::sort(ranged.begin(), ranged.end());
  ASSERT_GE(ranged.size(), 4u);
  for (std::size_t i = 2; i < ranged.size(); ++i) {
    EXPECT_GE(ranged[i] - ranged[i - 2], 900ms) << "ranged requests " << i - 2 << " and " << i;
  }
}

}  // namespace
