// core::File through its platform-free interface: what both platforms'
// implementations must do alike.
#include "util/core/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using Access = core::OpenMode::Access;
using Create = core::OpenMode::Create;

// Collects everything up to the end of the file. The bytes are appended before the error is looked
// at, so data that arrives together with an error is kept. Only an error ends the loop, so Read
// has to report ErrEOF at the end and not zero bytes without an error. Another error is recorded
// as a test failure, and the text read so far is returned.
std::string readAll(core::File& f) {
  std::string text;
  char buf[4096];
  for (;;) {
    auto r = f.Read(buf);
    text.append(buf, r.n);
    if (r.err) {
      EXPECT_EQ(r.err, core::ErrEOF) << r.err.Message();
      return text;
    }
  }
}

class FileOpen : public ::testing::Test {
 protected:
  // Joined as UTF-8 text: a std::filesystem::path made from a narrow string
  // reads it in the ANSI code page on Windows.
  std::string path(std::string_view name) const {
    return dir_.Path().string() + "/" + std::string(name);
  }
  testsupport::TempDir dir_{"rapt-file"};
};

// Runs each creation rule twice, on a name that is missing and on one that exists. The rule's own
// name is part of both file names, so no round finds what an earlier one left behind.
TEST_F(FileOpen, EachCreationRuleOnAMissingAndAnExistingName) {
  const struct {
    const char* name;
    Create create;
    bool createsMissing;
    // What an existing "old" file holds afterwards, or nullptr when the
    // open fails with kExists.
    const char* existingAfter;
  } cases[] = {
      {"never", Create::kNever, false, "old"},
      {"if missing", Create::kIfMissing, true, "old"},
      {"truncate", Create::kTruncate, true, ""},
      {"exclusive", Create::kExclusive, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string missing = path(std::string("missing-") + c.name);
    auto opened = core::File::Open(missing, {.access = Access::kReadWrite, .create = c.create});
    if (c.createsMissing) {
      ASSERT_FALSE(opened.err) << opened.err.Message();
      EXPECT_EQ(opened.failure, core::OpenFailure::kNone);
      EXPECT_EQ(opened.file.Name(), missing);
    } else {
      // Only kNever gets here. The failure kind is what a caller can branch on, while the message
      // is for people; both are checked, and the File returned must not be open.
      EXPECT_EQ(opened.failure, core::OpenFailure::kMissing);
      EXPECT_FALSE(opened.file.IsOpen());
      EXPECT_EQ(opened.err.Message().rfind("open " + missing + ": ", 0), 0u)
          << opened.err.Message();
    }

    const std::string existing = path(std::string("existing-") + c.name);
    testsupport::WriteFile(existing, "old");
    auto again = core::File::Open(existing, {.access = Access::kReadWrite, .create = c.create});
    if (c.existingAfter == nullptr) {
      EXPECT_EQ(again.failure, core::OpenFailure::kExists);
      EXPECT_TRUE(again.err);
    } else {
      ASSERT_FALSE(again.err) << again.err.Message();
      ASSERT_FALSE(again.file.Close());
    }
    // A null existingAfter stands for a refused open, and a refused open must leave the old
    // content as it was.
    EXPECT_EQ(testsupport::ReadFile(existing), c.existingAfter ? c.existingAfter : "old");
  }
}

TEST_F(FileOpen, AFolderOnTheWayThatIsMissingIsMissing) {
  // kIfMissing creates the file but not the folders above it, so this stays a kMissing failure
  // although the rule allows creation.
  auto opened = core::File::Open(path("no/such/file"), {.create = Create::kIfMissing});
  EXPECT_EQ(opened.failure, core::OpenFailure::kMissing) << opened.err.Message();
}

TEST_F(FileOpen, AppendWritesAtTheEndWhateverTheOffset) {
  testsupport::WriteFile(path("log"), "one\n");
  // Two files open on one name, each with a position of its own. If writes went by those
  // positions, b would start at the same place as a and overwrite "two". In append mode each write
  // goes to the end as it is at that moment, so "four" lands behind b's "three".
  auto a = core::File::Open(path("log"), {.access = Access::kAppend});
  auto b = core::File::Open(path("log"), {.access = Access::kAppend});
  ASSERT_FALSE(a.err) << a.err.Message();
  ASSERT_FALSE(b.err) << b.err.Message();
  ASSERT_FALSE(a.file.Write("two\n").err);
  ASSERT_FALSE(b.file.Write("three\n").err);
  ASSERT_FALSE(a.file.Write("four\n").err);
  // Read back while both files are still open, so the bytes must not be waiting in a buffer of the
  // File.
  EXPECT_EQ(testsupport::ReadFile(path("log")), "one\ntwo\nthree\nfour\n");
}

TEST_F(FileOpen, NamesOutsideAsciiReachTheFileSystemIntact) {
  // Latin, Greek, CJK and a character outside the Basic Multilingual Plane,
  // which UTF-16 writes as a surrogate pair.
  const std::string name =
      "d\xC3\xA9j\xC3\xA0-\xCE\xB1\xCE\xB2-\xE4\xB8\x8B\xE8\xBD\xBD-\xF0\x9F\x93\xA6";
  auto created =
      core::File::Open(path(name), {.access = Access::kWrite, .create = Create::kExclusive});
  ASSERT_FALSE(created.err) << created.err.Message();
  ASSERT_FALSE(created.file.Write("bytes").err);
  ASSERT_FALSE(created.file.Close());
  // Listing the folder shows the name as the file system holds it. Opening the file again would
  // not be enough: a conversion that garbles the name the same way at creation and at opening
  // would go unnoticed.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    // u8string gives UTF-8 on every platform, where string() would use the ANSI code page on
    // Windows. Its characters are char8_t in C++20, hence the cast. The temporary lives until
    // push_back has made its own string.
    names.push_back(reinterpret_cast<const char*>(entry.path().filename().u8string().c_str()));
  }
  EXPECT_EQ(names, std::vector<std::string>{name});
  auto read = core::File::Open(path(name), core::OpenMode{});
  ASSERT_FALSE(read.err) << read.err.Message();
  EXPECT_EQ(readAll(read.file), "bytes");
}

TEST_F(FileOpen, BytesGoInAndComeOutUnchanged) {
  // No translation of line ends or of a byte that once meant end of file.
  const std::string bytes("a\r\nb\nc\x1a\0d\r", 10);
  // The explicit length keeps the zero byte and what follows it: built from the literal alone, the
  // string would end after 7 bytes instead of 10.
  testsupport::WriteFile(path("bin"), bytes);
  auto f = core::File::Open(path("bin"), core::OpenMode{});
  ASSERT_FALSE(f.err);
  EXPECT_EQ(readAll(f.file), bytes);
  auto [size, err] = f.file.Size();
  EXPECT_FALSE(err);
  EXPECT_EQ(size, 10);
}

// One File is shared by all the threads without a lock, so WriteAt and ReadAt have to go by the
// offset they are given and not by a common position.
TEST_F(FileOpen, PositionalWritesFromManyThreadsLandWhereTheySay) {
  auto f =
      core::File::Open(path("parts"), {.access = Access::kReadWrite, .create = Create::kExclusive});
  ASSERT_FALSE(f.err) << f.err.Message();
  // Each thread gets 8 of the 64 pieces: thread 3, for example, takes 3, 11, 19 and so on up to
  // 59.
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kPieces = 64;
  constexpr std::size_t kPiece = 4096 + 3;  // not a multiple of any block size
  // Threads only count their failures; the count is checked once they have all been joined.
  std::atomic<int> failures{0};
  {
    // The block matters: leaving it destroys the jthreads, which joins them. Only after that are
    // all the pieces written and the file ready to compare.
    std::vector<std::jthread> writers;
    for (std::size_t t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Thread t writes pieces t, t + kThreads, ...: interleaved offsets.
        for (std::size_t i = t; i < kPieces; i += kThreads) {
          // Neighbouring pieces hold different letters, so one that lands a place too early or too
          // late shows up. Piece 9 is all 'J' and belongs at offset 36891, which is 9 * 4099.
          const std::string piece(kPiece, static_cast<char>('A' + i % 26));
          const auto r = f.file.WriteAt(piece, static_cast<std::int64_t>(i * kPiece));
          if (r.err || r.n != kPiece) failures.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  std::string want;
  for (std::size_t i = 0; i < kPieces; ++i) want.append(kPiece, static_cast<char>('A' + i % 26));
  EXPECT_EQ(testsupport::ReadFile(path("parts")), want);

  // Reads at offsets, from many threads too, see the same bytes.
  std::atomic<int> mismatches{0};
  {
    std::vector<std::jthread> readers;
    for (std::size_t t = 0; t < kThreads; ++t) {
      readers.emplace_back([&, t] {
        // One buffer per thread; the File and the expected text are the only things the readers
        // share, and they don't change the text.
        std::string buf(kPiece, '\0');
        for (std::size_t i = t; i < kPieces; i += kThreads) {
          const auto r = f.file.ReadAt(buf, static_cast<std::int64_t>(i * kPiece));
          if (r.err || r.n != kPiece || buf != want.substr(i * kPiece, kPiece)) {
            mismatches.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
  char buf[8];
  // The file is 64 * 4099 = 262336 bytes long, so the offset equal to its size is the first one
  // with nothing to read.
  EXPECT_EQ(f.file.ReadAt(buf, static_cast<std::int64_t>(want.size())).err, core::ErrEOF);
  // 8 bytes are asked for where 2 are left.
  auto tail = f.file.ReadAt(buf, static_cast<std::int64_t>(want.size()) - 2);
  EXPECT_EQ(tail.n, 2u) << "a read near the end is short, not an error";
}

TEST_F(FileOpen, KindIdAndSizeOfARegularFile) {
  testsupport::WriteFile(path("a"), "12345");
  auto a = core::File::Open(path("a"), core::OpenMode{});
  // A second File on the same name, with write access because it does the truncating below. The
  // first one can only read.
  auto again = core::File::Open(path("a"), {.access = Access::kWrite});
  testsupport::WriteFile(path("b"), "");
  auto b = core::File::Open(path("b"), core::OpenMode{});
  ASSERT_FALSE(a.err || again.err || b.err);
  EXPECT_EQ(a.file.Kind(), core::FileKind::kRegular);
  EXPECT_TRUE(a.file.IsRegular());
  auto [idA, errA] = a.file.Id();
  auto [idAgain, errAgain] = again.file.Id();
  auto [idB, errB] = b.file.Id();
  ASSERT_FALSE(errA || errAgain || errB);
  EXPECT_EQ(idA, idAgain) << "one file opened twice";
  // Both files exist at the same time, so neither can have taken over the id of the other.
  EXPECT_NE(idA, idB);
  EXPECT_EQ(a.file.Size().first, 5);

  // The argument is an upper limit and not a new size: 10 leaves the 5 bytes alone, 2 cuts them to
  // 2. The size is asked through the other File, so the cut has to be in the file itself.
  ASSERT_FALSE(again.file.TruncateAbove(10));
  EXPECT_EQ(a.file.Size().first, 5) << "never grows";
  ASSERT_FALSE(again.file.TruncateAbove(2));
  EXPECT_EQ(a.file.Size().first, 2);
}

// A default-constructed File has nothing open, and the calls here must say so with ErrClosed. Kind
// has no error to return and answers kUnknown instead. Close is refused as well, so closing a file
// that is not open is reported rather than passed over.
TEST(File, ClosedFileRefusesEverything) {
  core::File closed;
  char buf[4];
  EXPECT_FALSE(closed.IsOpen());
  EXPECT_EQ(closed.Write("x").err, core::ErrClosed);
  EXPECT_EQ(closed.WriteAt("x", 0).err, core::ErrClosed);
  EXPECT_EQ(closed.Read(buf).err, core::ErrClosed);
  EXPECT_EQ(closed.ReadAt(buf, 0).err, core::ErrClosed);
  EXPECT_EQ(closed.Kind(), core::FileKind::kUnknown);
  EXPECT_EQ(closed.Id().second, core::ErrClosed);
  EXPECT_EQ(closed.Sync(), core::ErrClosed);
  EXPECT_EQ(closed.Close(), core::ErrClosed);
}

}  // namespace
