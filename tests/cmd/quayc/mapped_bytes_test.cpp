#include "cmd/quayc/mapped_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

using quayc::MappedBytes;

// A view of any span of a file, at an offset off a page boundary too, reads
// the file's bytes; a move hands the mapping over; a file that takes no
// mapping (the null device) says why.
TEST(MappedBytes, ViewsTheBytesOfAnySpan) {
  testsupport::TempDir dir;
  const std::string body = testsupport::RandomBytes((3 << 20) + 5, 7);
  testsupport::WriteFile(dir / "f", body);
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    std::int64_t offset;
    std::size_t length;
  };
  for (const Case c :
       {Case{0, 4096}, Case{4095, 2}, Case{12345, 1 << 20}, Case{(3 << 20) + 1, 4}, Case{100, 0}}) {
    SCOPED_TRACE(c.offset);
    auto [m, err] = MappedBytes::Map(fd, "f", c.offset, c.length);
    ASSERT_FALSE(err) << err.Message();
    MappedBytes moved = std::move(m);
    EXPECT_TRUE(moved.Bytes() ==
                std::string_view(body).substr(static_cast<std::size_t>(c.offset), c.length));
    EXPECT_TRUE(m.Bytes().empty());
  }
  ::close(fd);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  auto [none, err] = MappedBytes::Map(null, "/dev/null", 0, 10);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("mmap /dev/null: ", 0), 0u) << err.Message();
  ::close(null);
}

}  // namespace
