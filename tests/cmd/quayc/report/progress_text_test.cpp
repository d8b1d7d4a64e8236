#include "cmd/quayc/report/progress_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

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
    EXPECT_EQ(report::ProgressText(c.total, c.len, c.rate), c.want);
  }
  EXPECT_EQ(report::SummaryText(MiB, MiB, 0),
            "downloaded[1.00MB/1.00MB, 100.00%, 0.00B/s],[1048576]");
}

}  // namespace
