#include "cmd/quayc/client_downloader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using quayc::Downloader;
using quayc::Range;

TEST(GetRange, Table) {
  struct Case {
    std::int64_t length;
    std::int32_t pts;
    int processors;
    std::vector<Range> plan;
  };
  const Case cases[] = {
      {100, 3, 8, {{0, 33}, {34, 67}, {68, 99}}},
      {10, 4, 8, {{0, 2}, {3, 5}, {6, 8}, {9, 9}}},
      {6, 4, 8, {{0, 1}, {2, 3}, {4, 5}, {6, 5}}},
      {2, 3, 8, {{0, 0}, {1, 1}, {2, 1}}},
      {1000, 1, 8, {{0, 999}}},
      {0, 3, 8, {{0, -1}}},
      {-1, 3, 8, {{0, -2}}},
      // The worker count is capped by the processors; 0 or less means all of them.
      {100, 16, 2, {{0, 50}, {51, 99}}},
      {100, 0, 2, {{0, 50}, {51, 99}}},
      {100, -5, 1, {{0, 99}}},
      {1, 4, 4, {{0, 0}, {1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "length " << c.length << " pts " << c.pts << " cpus " << c.processors);
    Downloader d("http://127.0.0.1/", "/dev/null", c.pts, 0, c.processors);
    std::vector<Range> plan = d.getRange(c.length);
    ASSERT_EQ(plan.size(), c.plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].Start, c.plan[i].Start) << "range " << i;
      EXPECT_EQ(plan[i].End, c.plan[i].End) << "range " << i;
    }
  }
}

TEST(GetRange, CoversEveryByteOnce) {
  for (std::int64_t length : {1LL, 7LL, 99LL, 1000003LL, (1LL << 40) + 13}) {
    for (int n = 1; n <= 9; ++n) {
      Downloader d("http://127.0.0.1/", "/dev/null", n, 0, 64);
      std::vector<Range> plan = d.getRange(length);
      ASSERT_LE(plan.size(), static_cast<std::size_t>(n));
      std::int64_t next = 0;
      for (const Range& r : plan) {
        ASSERT_EQ(r.Start, next);
        next = r.End + 1;
      }
      EXPECT_EQ(next, length) << "length " << length << " n " << n;
    }
  }
}

TEST(ProgressText, Table) {
  constexpr std::int64_t MiB = 1 << 20;
  struct Case {
    std::int64_t total, len, rate;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, 0, "downloaded[0.00B/0.00B, 0.00%, 0.00B/s]"},
      {3 * MiB, 8 * MiB, 3 * MiB, "downloaded[3.00MB/8.00MB, 37.50%, 3.00MB/s]"},
      {4 * MiB, 8 * MiB, MiB, "downloaded[4.00MB/8.00MB, 50.00%, 1.00MB/s]"},
      {MiB, MiB, 0, "downloaded[1.00MB/1.00MB, 100.00%, 0.00B/s]"},
      {1, 3, 1, "downloaded[1.00B/3.00B, 33.33%, 1.00B/s]"},
      // While the length is unknown there is no percentage.
      {5 * MiB, -1, MiB, "downloaded[5.00MB/-1.00B, 0.00%, 1.00MB/s]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quayc::ProgressText(c.total, c.len, c.rate), c.want);
  }
}

TEST(Downloader, NothingCountedBeforeTheFirstPass) {
  Downloader d("http://127.0.0.1:1/", "/dev/null", 3, 0, 4);
  EXPECT_FALSE(d.Complete());
  EXPECT_EQ(d.Total(), 0);
  EXPECT_EQ(d.Length(), 0);
}

}  // namespace
