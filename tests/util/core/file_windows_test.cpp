// core::File on Windows: what only Windows has. Handles of pipes and the
// null device, reparse points, the system's error texts, reservations.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "util/core/file.h"
#include "util/core/file_system.h"
#include "util/core/utf16.h"

namespace {

using Access = core::OpenMode::Access;
using Create = core::OpenMode::Create;

class WindowsFile : public ::testing::Test {
 protected:
  // Joined as UTF-8 text: a std::filesystem::path made from a narrow string
  // reads it in the ANSI code page on Windows.
  std::string path(std::string_view name) const {
    return dir_.Path().string() + "/" + std::string(name);
  }
  testsupport::TempDir dir_{"rapt-winfile"};
};

TEST(WindowsFileKind, APipeAndTheNullDevice) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  core::File reader(reinterpret_cast<core::File::Native>(readEnd), "pipe");
  core::File writer(reinterpret_cast<core::File::Native>(writeEnd), "pipe");
  EXPECT_EQ(reader.Kind(), core::FileKind::kPipe);
  EXPECT_EQ(writer.Kind(), core::FileKind::kPipe);
  EXPECT_FALSE(writer.IsRegular());
  ASSERT_FALSE(writer.Write("through").err);
  ASSERT_FALSE(writer.Close());
  char buf[16];
  auto r = reader.Read(buf);
  EXPECT_EQ(std::string(buf, r.n), "through");
  EXPECT_EQ(reader.Read(buf).err, core::ErrEOF) << "the writer closed: the end of the stream";

  auto null = core::File::Open("NUL", {.access = Access::kReadWrite});
  ASSERT_FALSE(null.err) << null.err.Message();
  EXPECT_EQ(null.file.Kind(), core::FileKind::kCharDevice);
  // A device takes no reservation, and any length fits it.
  EXPECT_FALSE(null.file.Allocate(std::int64_t{1} << 40));
  EXPECT_FALSE(null.file.CheckRoom(std::int64_t{1} << 60));
}

TEST_F(WindowsFile, ErrorsAreWordedByTheSystemInUtf8) {
  auto missing = core::File::Open(path("missing"), core::OpenMode{});
  ASSERT_TRUE(missing.err);
  // "op path: reason", the reason without the system's full stop and line end.
  const std::string& text = missing.err.Message();
  EXPECT_EQ(text.rfind("open " + path("missing") + ": ", 0), 0u) << text;
  EXPECT_NE(text.back(), '.') << text;
  EXPECT_NE(text.back(), '\n') << text;
  EXPECT_GT(text.size(), ("open " + path("missing") + ": ").size()) << text;

  // A name that is no UTF-8 never reaches the system.
  auto invalid = core::File::Open(path("bad\xFFname"), {.create = Create::kIfMissing});
  EXPECT_TRUE(invalid.err);
  EXPECT_EQ(invalid.failure, core::OpenFailure::kOther);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

TEST_F(WindowsFile, UnicodeNamesConvertBothWays) {
  const std::string name = "\xE6\x97\xA5\xE5\xBF\x97-\xF0\x9F\x93\xA6.log";
  const std::optional<std::wstring> wide = core::Utf16(name);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, L"\u65e5\u5fd7-\U0001F4E6.log");
  EXPECT_EQ(core::Utf8(*wide), name);
  EXPECT_FALSE(core::Utf16("\xC3"));
  EXPECT_EQ(core::Utf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST_F(WindowsFile, AReservationNeverChangesTheSizeAndMayBeRefusedQuietly) {
  testsupport::WriteFile(path("f"), "abcdef");
  auto f = core::File::Open(path("f"), {.access = Access::kReadWrite});
  ASSERT_FALSE(f.err);
  // wine has no FileAllocationInfo (ERROR_CALL_NOT_IMPLEMENTED): that is no
  // reservation, never an error.
  EXPECT_FALSE(f.file.AllocateAt(0, 1 << 20));
  EXPECT_FALSE(f.file.AllocateAt(4, 1 << 20));
  EXPECT_EQ(f.file.Size().first, 6);
  ASSERT_FALSE(f.file.WriteAt("xyz", 100).err);
  EXPECT_EQ(f.file.Size().first, 103);
}

TEST_F(WindowsFile, CheckRoomRefusesALengthNoDiskHolds) {
  testsupport::WriteFile(path("f"), "abcdef");
  auto f = core::File::Open(path("f"), {.access = Access::kReadWrite});
  ASSERT_FALSE(f.err);
  EXPECT_FALSE(f.file.CheckRoom(1 << 20));
  const core::Error err = f.file.CheckRoom(std::int64_t{1} << 60);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("allocate " + path("f") + ": ", 0), 0u) << err.Message();
  EXPECT_EQ(f.file.Size().first, 6) << "a check reserves nothing";
  EXPECT_TRUE(f.file.CheckRoom(1 << 20, std::int64_t{1} << 60));
  EXPECT_FALSE(f.file.CheckRoom(6, std::int64_t{1} << 60));
}

TEST_F(WindowsFile, ReplaceDurablyOverATargetThatIsOpen) {
  testsupport::WriteFile(path("state"), "old");
  testsupport::WriteFile(path("state.tmp"), "new");
  {
    // Opened by rapt, which shares deletion: the move may go through.
    auto held = core::File::Open(path("state"), core::OpenMode{});
    ASSERT_FALSE(held.err);
    const core::Error err = core::ReplaceDurably(path("state.tmp"), path("state"));
    if (err) {
      // What wine 8 does: the open target refuses the move, and both files stay.
      EXPECT_EQ(testsupport::ReadFile(path("state.tmp")), "new") << err.Message();
      ASSERT_FALSE(held.file.Close());
      ASSERT_FALSE(core::ReplaceDurably(path("state.tmp"), path("state")));
    }
  }
  EXPECT_EQ(testsupport::ReadFile(path("state")), "new");
}

// A symbolic link needs a privilege on Windows (or developer mode); where it
// cannot be made, the case is skipped.
TEST_F(WindowsFile, NoFollowRefusesAReparsePoint) {
  testsupport::WriteFile(path("target"), "kept");
  const std::optional<std::wstring> link = core::Utf16(path("link"));
  const std::optional<std::wstring> target = core::Utf16(path("target"));
  ASSERT_TRUE(link && target);
  if (!::CreateSymbolicLinkW(link->c_str(), target->c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic link here (error " << ::GetLastError() << ")";
  }
  const DWORD attributes = ::GetFileAttributesW(link->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "the link made is no reparse point here";
  }
  for (Create create : {Create::kNever, Create::kIfMissing, Create::kTruncate}) {
    SCOPED_TRACE(static_cast<int>(create));
    auto opened = core::File::Open(path("link"),
                                   {.access = Access::kWrite, .create = create, .noFollow = true});
    EXPECT_EQ(opened.failure, core::OpenFailure::kLink) << opened.err.Message();
    EXPECT_FALSE(opened.file.IsOpen());
  }
  auto exclusive = core::File::Open(
      path("link"), {.access = Access::kWrite, .create = Create::kExclusive, .noFollow = true});
  EXPECT_EQ(exclusive.failure, core::OpenFailure::kExists);
  EXPECT_EQ(testsupport::ReadFile(path("target")), "kept") << "never truncated through the link";
  // Followed when allowed.
  auto followed = core::File::Open(path("link"), core::OpenMode{});
  EXPECT_FALSE(followed.err) << followed.err.Message();
}

}  // namespace
