/*
 * Checks the core operations that work on names rather than on an open file: replacing, removing,
 * making a folder, asking what is at a name, how much room is free and how large an allocation
 * unit is. The fixture builds the names below a temporary folder of its own, so no test sees
 * another's files. An error is a value that is true on failure, so an EXPECT_FALSE around a call
 * means that it succeeded. Where the wording counts, the tests pin the operation and the path at
 * the start of the message and leave the system's reason open.
 */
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
    // Only joins text and creates nothing, so a name such as "x/y" can stand for a path whose
    // parent is missing.
    return dir_.Path().string() + "/" + std::string(name);
  }
  testsupport::TempDir dir_{"rapt-fs"};
};

TEST_F(FileSystem, ReplaceDurablyTakesTheTargetsPlaceWhetherOrNotItIsThere) {
  for (bool targetThere : {true, false}) {
    SCOPED_TRACE(targetThere ? "over an existing file" : "to a new name");
    // Written anew in both rounds, because a successful replace takes the source name away.
    const std::string from = path("state.tmp");
    // The second round needs another name: "state" is there since the first.
    const std::string to = path(targetThere ? "state" : "fresh");
    testsupport::WriteFile(from, "new");
    // 14 bytes against the 3 of "new": a replace that wrote into the old file without cutting it
    // would leave a tail and fail the comparison below.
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
  // The message has to name the source, which is the file that is missing, and not just the
  // target.
  EXPECT_NE(err.Message().find(path("missing.tmp")), std::string::npos) << err.Message();
  EXPECT_EQ(testsupport::ReadFile(path("state")), "old");
}

TEST_F(FileSystem, RemoveFileIsQuietOnlyAboutAMissingName) {
  testsupport::WriteFile(path("f"), "x");
  EXPECT_FALSE(core::RemoveFile(path("f")));
  EXPECT_FALSE(std::filesystem::exists(path("f")));
  EXPECT_FALSE(core::RemoveFile(path("f"))) << "gone already";
  // Windows reports a missing folder on the way with another code than a missing file; both have
  // to count as gone already.
  EXPECT_FALSE(core::RemoveFile(path("no/such/folder/f")));
  std::filesystem::create_directory(path("folder"));
  const core::Error err = core::RemoveFile(path("folder"));
  ASSERT_TRUE(err) << "a folder is no file";
  // With position 0, rfind can match at the very start only, which makes this a "starts with"
  // check. The system's reason after the colon differs by platform.
  EXPECT_EQ(err.Message().rfind("remove " + path("folder") + ": ", 0), 0u) << err.Message();
}

TEST_F(FileSystem, MakeDirectoryMakesOneLevelAndTakesAFolderThatIsThere) {
  EXPECT_FALSE(core::MakeDirectory(path("a")));
  EXPECT_TRUE(std::filesystem::is_directory(path("a")));
  EXPECT_FALSE(core::MakeDirectory(path("a"))) << "there already";
  EXPECT_TRUE(core::MakeDirectory(path("x/y"))) << "its parent is missing";
  // A plain file that holds the name must not pass for the folder that is there already.
  testsupport::WriteFile(path("file"), "");
  const core::Error err = core::MakeDirectory(path("file"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("mkdir " + path("file") + ": ", 0), 0u) << err.Message();
}

TEST_F(FileSystem, FreeSpaceOfAFolderAndOfNothing) {
  auto [room, err] = core::FreeSpace(dir_.Path().string());
  ASSERT_FALSE(err) << err.Message();
  // Needs a temporary volume with some room left; on a full one this fails although the call
  // works.
  EXPECT_GT(room, 0);
  auto [none, missing] = core::FreeSpace(path("no/such/folder"));
  EXPECT_TRUE(missing);
  EXPECT_EQ(none, 0);
}

TEST_F(FileSystem, ReplaceDurablyOfAFileItsWriterSyncedAndClosed) {
  testsupport::WriteFile(path("state"), "old");
  {
    // kExclusive fails on a name that is taken, so the writer is known to hold a file it made
    // itself.
    auto [file, err, failure] = core::File::Open(
        path("state.tmp"),
        {.access = core::OpenMode::Access::kWrite, .create = core::OpenMode::Create::kExclusive});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(file.Write("new state").err);
    // This sync through the writer's own file is what the fromSynced argument below refers to, so
    // it has to come after the last write.
    ASSERT_FALSE(file.Sync());
    // Closed first: Windows refuses to move a file that is open, even here.
    ASSERT_FALSE(file.Close());
  }
  ASSERT_FALSE(core::ReplaceDurably(path("state.tmp"), path("state"), /*fromSynced=*/true));
  EXPECT_EQ(testsupport::ReadFile(path("state")), "new state");
  EXPECT_FALSE(std::filesystem::exists(path("state.tmp")));
}

TEST_F(FileSystem, StatSaysWhatIsAtANameWithoutOpeningItForData) {
  testsupport::WriteFile(path("file"), std::string(10000, 'x'));
  ASSERT_FALSE(core::MakeDirectory(path("folder")));

  const core::StatResult file = core::Stat(path("file"), false);
  ASSERT_FALSE(file.Err) << file.Err.Message();
  EXPECT_EQ(file.Info.Kind, core::FileKind::kRegular);
  EXPECT_FALSE(file.Info.Link);
  EXPECT_EQ(file.Info.Size, 10000);
  // No tighter bound holds everywhere: a file system may compress the data or put off the
  // allocation, so the figure can lie below the size.
  EXPECT_GE(file.Info.Allocated, 0);
  // The same file as an open File says it is.
  auto opened = core::File::Open(path("file"), core::OpenMode{});
  ASSERT_FALSE(opened.err) << opened.err.Message();
  EXPECT_EQ(file.Info.Id, opened.file.Id().first);
  // No link is involved here, so both values of the flag have to lead to the same file.
  EXPECT_EQ(core::Stat(path("file"), true).Info.Id, file.Info.Id);

  const core::StatResult folder = core::Stat(path("folder"), true);
  ASSERT_FALSE(folder.Err) << folder.Err.Message();
  EXPECT_EQ(folder.Info.Kind, core::FileKind::kDirectory);
  EXPECT_NE(folder.Info.Id, file.Info.Id);

  // The second name lacks its parent as well. Both must set Missing, and still carry an error that
  // names the path asked for.
  for (const std::string& missing : {path("missing"), path("missing/below")}) {
    SCOPED_TRACE(missing);
    const core::StatResult nothing = core::Stat(missing, false);
    EXPECT_TRUE(nothing.Missing);
    ASSERT_TRUE(nothing.Err);
    EXPECT_EQ(nothing.Err.Message().rfind("stat " + missing + ": ", 0), 0u)
        << nothing.Err.Message();
  }
}

TEST_F(FileSystem, AllocationUnitIsAPowerOfTwo) {
  const auto [unit, err] = core::AllocationUnit(dir_.Path().string());
  ASSERT_FALSE(err) << err.Message();
  // The next check relies on this bound: 0 & -1 is 0 too, so a zero unit would pass there as a
  // power of two.
  EXPECT_GE(unit, 512);
  // A power of two has one bit set, and subtracting one clears it: 4096 & 4095 is 0, while 4608 &
  // 4607 leaves 4096.
  EXPECT_EQ(unit & (unit - 1), 0) << unit;
}

}  // namespace
