/*
 * Checks two facts about the machine: how many processors the process may use, and that the null
 * device can be opened, written and read.
 */
#include "cmd/quayc/machine.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/core/file.h"

namespace quayc {
namespace {

TEST(Machine, ProcessorsAreThoseThisProcessMayUse) {
  const int n = AvailableProcessors();
  EXPECT_GE(n, 1);
  // An affinity mask never names more processors than the machine has.
  const unsigned hw = std::thread::hardware_concurrency();
  // The standard lets hardware_concurrency return 0 when the number is not known, which would make
  // the bound meaningless.
  if (hw > 0) {
    EXPECT_LE(n, static_cast<int>(hw));
  }
}

TEST(Machine, TheNullDeviceTakesAnyBytesAndKeepsNone) {
  auto [file, err, failure] = core::File::Open(
      NullDevice(),
      {.access = core::OpenMode::Access::kReadWrite, .create = core::OpenMode::Create::kIfMissing});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(file.Kind(), core::FileKind::kCharDevice);
  EXPECT_FALSE(file.Write(std::string(1 << 16, 'x')).err);
  char buf[16];
  // Reading right after 65536 bytes were written must report the end at once.
  EXPECT_EQ(file.Read(buf).err, core::ErrEOF);
}

}  // namespace
}  // namespace quayc
