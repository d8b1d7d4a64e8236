#include "util/units/size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = KiB * 1024;
constexpr std::int64_t GiB = MiB * 1024;
constexpr std::int64_t TiB = GiB * 1024;
constexpr std::int64_t PiB = TiB * 1024;

TEST(FormatFileSize, Table) {
  struct Case {
    std::int64_t size;
    const char* want;
  };
  const Case cases[] = {
      {0, "0.00B"},
      {1, "1.00B"},
      {KiB - 1, "1023.00B"},
      {KiB, "1.00KB"},
      {KiB + KiB / 2, "1.50KB"},
      // Exact ties round to the even digit.
      {1152, "1.12KB"},     // 1.125
      {1408, "1.38KB"},     // 1.375
      {1664, "1.62KB"},     // 1.625
      {KiB + 5, "1.00KB"},  // 1.0048828125 rounds down
      {KiB + 6, "1.01KB"},  // 1.005859375 rounds up
      // No promotion after rounding: just below a step stays in the lower unit.
      {MiB - 1, "1024.00KB"},
      {MiB, "1.00MB"},
      {3 * MiB, "3.00MB"},
      {GiB - 1, "1024.00MB"},
      {GiB, "1.00GB"},
      {TiB, "1.00TB"},
      {PiB - 1, "1024.00TB"},
      {PiB, "1.00PB"},
      {1024 * PiB, "1024.00PB"},
      {std::numeric_limits<std::int64_t>::max(), "8192.00PB"},
      // Negative sizes are never scaled.
      {-1, "-1.00B"},
      {-5000, "-5000.00B"},
      {-GiB, "-1073741824.00B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(units::FormatFileSize(c.size), c.want);
  }
}

}  // namespace
