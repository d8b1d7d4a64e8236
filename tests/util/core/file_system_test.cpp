#include "util/core/file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "util/core/file.h"

namespace {

class FileSystem : public ::testing::Test {
 protected:
  // Joined as UTF-8 text: a std::filesystem::path made from a narrow string
  // reads it in the ANSI code page on Windows.
  std::string path(std::string_view name) const {
    return dir_.Path().string() + "/" + std::string(name);
  }
  testsupport::TempDir dir_{"rapt-fs"};
};

TEST_F(FileSystem, ReplaceDurablyTakesTheTargetsPlaceWhetherOrNotItIsThere) {
  for (bool targetThere : {true, false}) {
    SCOPED_TRACE(targetThere ? "over an existing file" : "to a new name");
    const std::string from = path("state.tmp");
    const std::string to = path(targetThere ? "state" : "fresh");
    testsupport::WriteFile(from, "new");
    if (targetThere) testsupport::WriteFile(to, "old and longer");
    ASSERT_FALSE(core::ReplaceDurably(from, to));
    EXPECT_EQ(testsupport::ReadFile(to), "new");
    EXPECT_FALSE(std::filesystem::exists(from));
  }
}

TEST_F(FileSystem, ReplaceDurablyFromNothingLeavesTheTargetAlone) {
  testsupport::WriteFile(path("state"), "old");
  const core::Error err = core::ReplaceDurably(path("missing.tmp"), path("state"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(path("missing.tmp")), std::string::npos) << err.Message();
  EXPECT_EQ(testsupport::ReadFile(path("state")), "old");
}

TEST_F(FileSystem, RemoveFileIsQuietOnlyAboutAMissingName) {
  testsupport::WriteFile(path("f"), "x");
  EXPECT_FALSE(core::RemoveFile(path("f")));
  EXPECT_FALSE(std::filesystem::exists(path("f")));
  EXPECT_FALSE(core::RemoveFile(path("f"))) << "gone already";
  EXPECT_FALSE(core::RemoveFile(path("no/such/folder/f")));
  std::filesystem::create_directory(path("folder"));
  const core::Error err = core::RemoveFile(path("folder"));
  ASSERT_TRUE(err) << "a folder is no file";
  EXPECT_EQ(err.Message().rfind("remove " + path("folder") + ": ", 0), 0u) << err.Message();
}

TEST_F(FileSystem, MakeDirectoryMakesOneLevelAndTakesAFolderThatIsThere) {
  EXPECT_FALSE(core::MakeDirectory(path("a")));
  EXPECT_TRUE(std::filesystem::is_directory(path("a")));
  EXPECT_FALSE(core::MakeDirectory(path("a"))) << "there already";
  EXPECT_TRUE(core::MakeDirectory(path("x/y"))) << "its parent is missing";
  testsupport::WriteFile(path("file"), "");
  const core::Error err = core::MakeDirectory(path("file"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("mkdir " + path("file") + ": ", 0), 0u) << err.Message();
}

TEST_F(FileSystem, FreeSpaceOfAFolderAndOfNothing) {
  auto [room, err] = core::FreeSpace(dir_.Path().string());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GT(room, 0);
  auto [none, missing] = core::FreeSpace(path("no/such/folder"));
  EXPECT_TRUE(missing);
  EXPECT_EQ(none, 0);
}

}  // namespace
