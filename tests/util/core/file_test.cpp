#include "util/core/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace {

TEST(File, OpenFailureAndClosedFile) {
  auto [missing, err] = core::File::Open("/nonexistent-dir/f", O_RDONLY);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(err.Message(), "open /nonexistent-dir/f: No such file or directory");

  core::File closed;
  EXPECT_EQ(closed.Write("x").err, core::ErrClosed);
  EXPECT_EQ(closed.Close(), core::ErrClosed);
}

TEST(File, WriteAtLeavesOtherBytes) {
  char path[] = "/tmp/rapt-file-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  core::File f(fd, path);
  ASSERT_FALSE(f.Write("abcdef").err);
  auto r = f.WriteAt("XY", 2);
  EXPECT_EQ(r.n, 2u);
  EXPECT_FALSE(r.err);
  ASSERT_FALSE(f.Close());
  auto [g, err] = core::File::Open(path, O_RDONLY);
  ASSERT_FALSE(err);
  char buf[16];
  auto rr = g.Read(buf);
  EXPECT_EQ(std::string_view(buf, rr.n), "abXYef");
  EXPECT_EQ(g.Read(buf).err, core::ErrEOF);
  unlink(path);
}

}  // namespace
