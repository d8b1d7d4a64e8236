/*
 * Checks that a TempDir's tree lives exactly as long as its owner, that files round-trip
 * unchanged, and that RandomBytes depends on nothing but size and seed.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace testsupport {
namespace {

TEST(TempDir, HoldsFilesUntilDestroyed) {
  std::filesystem::path path;
  {
    TempDir dir;
    path = dir.Path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    // The explicit length 3 keeps the embedded NUL, which a plain literal would be cut at.
    WriteFile(dir / "a/b/c.bin", std::string("x\0y", 3));
    EXPECT_EQ(ReadFile(dir / "a/b/c.bin"), std::string("x\0y", 3));
    WriteFile(dir / "a/b/c.bin", "");
    EXPECT_EQ(ReadFile(dir / "a/b/c.bin"), "");

    // At the end of the scope moved deletes the tree, then dir, left with an empty path, does
    // nothing.
    TempDir moved = std::move(dir);
    EXPECT_EQ(moved.Path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THROW(ReadFile(path / "missing"), std::runtime_error);
}

TEST(RandomBytes, IsReproducibleAndSeeded) {
  // 1003 is 125 whole words plus 3 bytes, so the partial last word is covered too.
  const std::string a = RandomBytes(1003, 1);
  EXPECT_EQ(a.size(), 1003u);
  EXPECT_EQ(RandomBytes(1003, 1), a);
  EXPECT_EQ(RandomBytes(13, 1), a.substr(0, 13));
  EXPECT_NE(RandomBytes(1003, 2), a);
  EXPECT_EQ(RandomBytes(0, 1), "");
  // The sequence (splitmix64, little-endian words) is the same on every
  // platform; its first words for seed 1, computed independently:
  EXPECT_EQ(RandomBytes(16, 1),
            "\xc1\x5c\x02\x89\xec\x2d\x0a\x91"
            "\x67\xec\x8e\x65\xa1\x8d\xeb\xbe");
}

}  // namespace
}  // namespace testsupport
