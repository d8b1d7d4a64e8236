// How the work is shared between connections: a fast connection takes over
// bytes of a slow one, and a busy server's Retry-After is honoured.
#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <string>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FaultOptions;
using testsupport::FaultServer;
using testsupport::RecordedRequest;
using testsupport::TempDir;
using namespace std::chrono_literals;

// The first byte of a "bytes=a-b" or "bytes=a-" Range value.
std::int64_t RangeStart(const std::string& range) {
  std::int64_t v = -1;
  const std::string_view s = std::string_view(range).substr(std::string_view("bytes=").size());
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

class SegmentsTest : public ::testing::Test {
 protected:
  testsupport::SubprocessResult Download(const FaultServer& server, int threads) {
    return e2e::RunRapt(dir_.Path(),
                        {"-u", server.Url("/file"), "-o", "out.bin", "-t", std::to_string(threads)},
                        {}, 120s);
  }
  std::string Output() { return testsupport::ReadFile(dir_ / "out.bin"); }

  TempDir dir_;
};

TEST_F(SegmentsTest, AFastConnectionTakesOverPartOfASlowOnesRange) {
  if (e2e::RangeCount(2) < 2) GTEST_SKIP() << "needs two processors for two connections";
  // The probe comes on connection 1, the slow one, and fills the first half
  // of the plan; the second connection is fast and would idle after its half.
  const std::string body = testsupport::RandomBytes(8 << 20, 21);
  FaultServer server(body, {.SlowConnectionRate = 1 << 20, .FastConnectionRate = 32 << 20});
  auto r = Download(server, 2);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(Output(), body);

  const std::int64_t half = static_cast<std::int64_t>(body.size()) / 2;
  bool tookOver = false;
  for (const RecordedRequest& req : server.Requests()) {
    if (req.Connection % 2 == 0 && req.Range && RangeStart(*req.Range) < half) tookOver = true;
  }
  EXPECT_TRUE(tookOver) << "no request from a fast connection asked for bytes of the first half";
  // Taking over moves bytes, it does not fetch them twice.
  EXPECT_LE(server.BodyBytesSent(), static_cast<std::int64_t>(body.size()) * 102 / 100);
}

TEST_F(SegmentsTest, RetryAfterIsHonouredByTheWorkerThatWasAnswered503) {
  // Every second request is answered 503 with Retry-After: 1; answers are
  // cut after 512 KiB so that there are many requests.
  const std::string body = testsupport::RandomBytes(3 << 20, 22);
  FaultServer server(body, {.DropAfterBytes = 512 << 10, .Every503 = 2, .RetryAfter = "1"});
  auto r = Download(server, 3);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(Output(), body);

  // A worker keeps its connection, so the request after a 503 on the same
  // connection comes from the same worker: never sooner than a second later.
  std::map<std::int64_t, std::chrono::steady_clock::time_point> busySince;
  int checked = 0;
  for (const RecordedRequest& req : server.Requests()) {
    if (auto it = busySince.find(req.Connection); it != busySince.end()) {
      EXPECT_GE(req.Arrival - it->second, 1s) << "connection " << req.Connection;
      busySince.erase(it);
      ++checked;
    }
    if (req.Status == 503) busySince[req.Connection] = req.Arrival;
  }
  EXPECT_GT(checked, 0) << "no request followed a 503 on the same connection";
}

}  // namespace
