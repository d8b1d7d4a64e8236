#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Several rounds of a 256 MiB download through a server that drops
// connections at random points, one worker per processor: every round must
// end with a byte-identical file. Each round has its own seed, printed on
// failure, so a failing round can be replayed.
TEST(Soak, RandomDropsNeverCorruptALargeFile) {
  const std::string body = testsupport::RandomBytes(256u << 20, 2026);
  testsupport::TempDir dir;
  testsupport::FaultServer server(body);
  const std::string threads = std::to_string(e2e::RangeCount(0));
  std::int64_t verified = 0;
  std::size_t requests = 0;
  for (std::uint64_t seed : {101u, 202u, 303u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    server.SetOptions({.DropProbability = 0.8, .Seed = seed});
    server.ClearRecords();
    std::filesystem::remove(dir / "out.bin");
    auto r = e2e::RunRapt(dir.Path(), {"-u", server.Url("/file"), "-o", "out.bin", "-t", threads},
                          {}, 600s);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    ASSERT_TRUE(testsupport::ReadFile(dir / "out.bin") == body) << "the copy differs";
    requests += server.Requests().size();
    verified += static_cast<std::int64_t>(body.size());
  }
  // Without drops each round takes one request per range (the first range
  // rides on the probe); resumed ranges show the drops did happen.
  EXPECT_GT(requests, 3 * e2e::RangeCount(0)) << "no connection was dropped";
  RecordProperty("bytes_verified", std::to_string(verified));
}

}  // namespace
