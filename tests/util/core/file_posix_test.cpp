#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "tests/support/temp_dir.h"
#include "util/core/file.h"

namespace {

// A file holding "abcdef" in a temporary directory, removed when the fixture
// ends.
class FileWithText : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [f, err] = core::File::Open(path_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_FALSE(err) << err.Message();
    file_ = std::move(f);
    ASSERT_FALSE(file_.Write("abcdef").err);
  }

  testsupport::TempDir dir_{"rapt-file"};
  const std::string path_ = (dir_ / "file").string();
  core::File file_;
};

TEST(File, OpenFailureAndClosedFile) {
  auto [missing, err] = core::File::Open("/nonexistent-dir/f", O_RDONLY);
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(err.Message(), "open /nonexistent-dir/f: No such file or directory");

  core::File closed;
  EXPECT_EQ(closed.Write("x").err, core::ErrClosed);
  EXPECT_EQ(closed.Close(), core::ErrClosed);
}

TEST_F(FileWithText, WriteAtLeavesOtherBytes) {
  core::File& f = file_;
  auto r = f.WriteAt("XY", 2);
  EXPECT_EQ(r.n, 2u);
  EXPECT_FALSE(r.err);
  ASSERT_FALSE(f.Close());
  auto [g, err] = core::File::Open(path_, O_RDONLY);
  ASSERT_FALSE(err);
  char buf[16];
  auto rr = g.Read(buf);
  EXPECT_EQ(std::string_view(buf, rr.n), "abXYef");
  EXPECT_EQ(g.Read(buf).err, core::ErrEOF);
}

TEST_F(FileWithText, AllocateGrowsButNeverShrinksOrRewrites) {
  core::File& f = file_;
  const int fd = f.Fd();
  // Shorter than the file: nothing changes.
  ASSERT_FALSE(f.Allocate(3));
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 6);
  // Longer: the file grows, its bytes stay, the new tail reads as zeros.
  ASSERT_FALSE(f.Allocate(1 << 20));
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  char buf[8] = {};
  ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string_view(buf, 8), std::string_view("abcdef\0\0", 8));

  // Devices are left alone: the null device and /dev/full take no reservation.
  for (const char* device : {"/dev/null", "/dev/full"}) {
    auto [d, err] = core::File::Open(device, O_WRONLY);
    ASSERT_FALSE(err) << device;
    EXPECT_FALSE(d.Allocate(1 << 30)) << device;
  }
  EXPECT_EQ(core::File().Allocate(1), core::ErrClosed);
}

// A writer reserves ahead of what it writes: the size must never show more
// than what was written, or a file a stopped run leaves would look whole.
TEST_F(FileWithText, AllocateAtReservesWithoutChangingTheSize) {
  core::File& f = file_;
  const int fd = f.Fd();
  struct stat st {};
  for (auto [offset, length] :
       {std::pair<std::int64_t, std::int64_t>{0, 1 << 20}, {4, 1 << 20}, {1 << 20, 1 << 20}}) {
    SCOPED_TRACE(offset);
    ASSERT_FALSE(f.AllocateAt(offset, length));
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 6);
  }
  // Bytes written into the reserved range are what the size then shows.
  ASSERT_FALSE(f.WriteAt("xyz", 100).err);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 103);
  char buf[8] = {};
  ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string_view(buf, 8), std::string_view("abcdef\0\0", 8));

  auto [d, err] = core::File::Open("/dev/full", O_WRONLY);
  ASSERT_FALSE(err);
  EXPECT_FALSE(d.AllocateAt(0, 1 << 30)) << "devices take no reservation";
  EXPECT_EQ(core::File().AllocateAt(0, 1), core::ErrClosed);
}

TEST_F(FileWithText, CheckRoomRefusesOnlyALengthTheFileSystemCannotHold) {
  core::File& f = file_;
  EXPECT_FALSE(f.CheckRoom(1 << 20));
  // No file system here holds an exabyte; the error is the one a
  // reservation would give.
  core::Error err = f.CheckRoom(std::int64_t{1} << 60);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("allocate"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find(std::strerror(ENOSPC)), std::string::npos) << err.Message();
  struct stat st {};
  ASSERT_EQ(fstat(f.Fd(), &st), 0);
  EXPECT_EQ(st.st_size, 6) << "a check reserves nothing";
  auto [d, derr] = core::File::Open("/dev/null", O_WRONLY);
  ASSERT_FALSE(derr);
  EXPECT_FALSE(d.CheckRoom(std::int64_t{1} << 60)) << "devices take any length";

  // What other files will take counts against the room, but only while the
  // file itself still needs some.
  EXPECT_TRUE(f.CheckRoom(1 << 20, std::int64_t{1} << 60));
  EXPECT_FALSE(f.CheckRoom(6, std::int64_t{1} << 60));
}

// The largest length a server can declare, with the state file's room
// beside it: the sum of the two would overflow and pass for room.
TEST_F(FileWithText, CheckRoomRefusesTheLargestLengthsWithoutOverflow) {
  const off_t at = lseek(file_.Fd(), 0, SEEK_CUR);
  for (std::int64_t besides : {std::int64_t{0}, std::int64_t{8192}, INT64_MAX}) {
    for (std::int64_t length : {INT64_MAX, INT64_MAX - 1, INT64_MAX - 8192}) {
      SCOPED_TRACE(testing::Message() << length << " besides " << besides);
      core::Error err = file_.CheckRoom(length, besides);
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message() == "allocate " + file_.Name() + ": " + std::strerror(ENOSPC) ||
                  err.Message() == "allocate " + file_.Name() + ": " + std::strerror(EFBIG))
          << err.Message();
    }
  }
  EXPECT_EQ(lseek(file_.Fd(), 0, SEEK_CUR), at) << "the file's position is where it was";
}

}  // namespace
