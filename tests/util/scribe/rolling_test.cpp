/*
 * Drives the rolling log writer with a fake clock and a chosen time zone, then inspects the files
 * left on disk. NewWriter opens the first file at once, named from the pattern and the current
 * local time. Rotation happens inside Write, when the clock is past the end of the period, so
 * tests move now_ first and write next. The new file is named after the start of the period being
 * left, not the one being entered. The remaining tests cover failed opens, closing, the rotation
 * callback and the path helpers.
 */
#include "util/scribe/rolling.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace scribe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using timePoint = std::chrono::system_clock::time_point;

// Does not depend on TZ, so tests state instants in UTC and the zone affects only the names of the
// files.
timePoint utc(int y, unsigned mon, unsigned d, int h, int min, int s) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(mon) /
                               std::chrono::day(d)) +
         std::chrono::hours(h) + std::chrono::minutes(min) + std::chrono::seconds(s);
}

// Owns a temporary directory, a fake clock and the time zone, all restored
// after each test.
class RollingTest : public testing::Test {
 protected:
  // The value is copied because a later setenv may invalidate the pointer from getenv. An unset TZ
  // leaves savedZone_ empty, which TearDown tells apart from a TZ set to "".
  void SetUp() override {
    if (const char* tz = getenv("TZ")) savedZone_ = tz;
  }

  void TearDown() override {
    if (savedZone_) {
      setenv("TZ", savedZone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library read TZ again, so the test's zone does not linger in later conversions.
    tzset();
  }

  // A POSIX zone: "UTC-8" is eight hours ahead of UTC, "UTC+5" five behind.
  static void setZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

  // Captures the fixture, not a time: each call reads now_ afresh, so assigning now_ moves time
  // for writers that already exist.
  Clock clock() {
    return [this] { return now_; };
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The names of the regular files in a directory below the temporary one.
  std::set<std::string> files(const std::string& sub) const {
    // A set makes comparisons independent of directory order. Subdirectories are not entered, so
    // files further down do not show up.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / sub)) {
      if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    }
    return names;
  }

  // A file that is missing gives an empty string, not a failure, so only a non-empty expectation
  // also proves that the file exists.
  std::string content(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // For writes that must succeed in full; tests that expect a failure call Write themselves.
  static void write(Writer& w, std::string_view bytes) {
    const core::IoResult result = w.Write(bytes);
    EXPECT_FALSE(result.err) << result.err.Message();
    EXPECT_EQ(result.n, bytes.size());
  }

  // Must stay declared before dir_, whose initialiser reads it.
  testsupport::TempDir tmp_{"rapt-rolling"};
  const fs::path dir_ = tmp_.Path();
  timePoint now_;

 private:
  std::optional<std::string> savedZone_;
};

// Periods are cut at midnight UTC while names show local time. The first rotation takes the start
// of the period it leaves, 14 March 00:00 UTC, which is 08:00 in this zone, hence app-080000.
TEST_F(RollingTest, DailyFilesInAZoneAheadOfUtc) {
  setZone("UTC-8");
  now_ = utc(2024, 3, 14, 7, 30, 12);  // 15:30:12 local
  auto [w, err] = NewWriter(path("logs/app-$h$m$s.log"), 24h, nullptr, clock());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(files("logs"), std::set<std::string>{"app-153012.log"});
  write(*w, "first\n");

  now_ = utc(2024, 3, 15, 0, 0, 0);  // the boundary itself still belongs to the first file
  write(*w, "boundary\n");
  EXPECT_EQ(files("logs"), std::set<std::string>{"app-153012.log"});

  now_ += 1ns;
  write(*w, "second day\n");
  // This rotation is named after 15 March 00:00 UTC, again 08:00 local. The pattern holds no date,
  // so the name repeats and the text is appended to the same file.
  now_ = utc(2024, 3, 16, 3, 0, 0);
  write(*w, "third day\n");

  EXPECT_EQ(files("logs"), (std::set<std::string>{"app-153012.log", "app-080000.log"}));
  EXPECT_EQ(content("logs/app-153012.log"), "first\nboundary\n");
  EXPECT_EQ(content("logs/app-080000.log"), "second day\nthird day\n");
}

// The first period starts on 14 March 00:00 UTC, which is 13 March 19:00 five hours behind, so the
// second file carries an earlier date than the first.
TEST_F(RollingTest, BoundaryInAZoneBehindUtcReadsTheEveningBefore) {
  setZone("UTC+5");
  now_ = utc(2024, 3, 14, 7, 30, 12);
  auto [w, err] = NewWriter(path("app-$Y$M$D-$h$m$s.log"), 24h, nullptr, clock());
  ASSERT_FALSE(err) << err.Message();
  now_ = utc(2024, 3, 15, 6, 0, 0);
  write(*w, "x");
  EXPECT_EQ(files("."),
            (std::set<std::string>{"app-20240314-023012.log", "app-20240313-190000.log"}));
}

TEST_F(RollingTest, IdlePeriodsRotateOnceAndSkipToTheCurrentPeriod) {
  setZone("UTC0");
  now_ = utc(2024, 3, 14, 10, 0, 0);
  auto [w, err] = NewWriter(path("$Y$M$D-$h.log"), 24h, nullptr, clock());
  ASSERT_FALSE(err) << err.Message();

  now_ = utc(2024, 3, 17, 12, 0, 0);  // three boundaries later
  // Rotates once, not three times, and uses the name held since creation, 14 March 00:00. The
  // period then jumps to 17 March, so "b" at 23:59:59 joins the same file.
  write(*w, "a");
  now_ = utc(2024, 3, 17, 23, 59, 59);
  write(*w, "b");
  EXPECT_EQ(files("."), (std::set<std::string>{"20240314-10.log", "20240314-00.log"}));

  // Now the period being left is the one that began on 17 March; 15 and 16 March never name a
  // file.
  now_ = utc(2024, 3, 18, 0, 0, 1);
  write(*w, "c");
  EXPECT_EQ(files("."),
            (std::set<std::string>{"20240314-10.log", "20240314-00.log", "20240317-00.log"}));
  EXPECT_EQ(content("20240314-00.log"), "ab");
  EXPECT_EQ(content("20240317-00.log"), "c");
}

TEST_F(RollingTest, PeriodsCountFromYearOne) {
  // 0001-01-01 was a Monday: weekly periods start on Mondays at midnight UTC
  // (counted from the Unix epoch they would start on Thursdays).
  setZone("UTC0");
  now_ = utc(2024, 3, 14, 12, 0, 0);  // a Thursday
  auto [w, err] = NewWriter(path("$Y$M$D.log"), 7 * 24h, nullptr, clock());
  ASSERT_FALSE(err) << err.Message();
  // Monday 18 March 00:00 is the boundary itself, so "a" stays in the first file. One second later
  // the writer rotates to a name made from Monday 11 March, the start of the week being left.
  now_ = utc(2024, 3, 18, 0, 0, 0);
  write(*w, "a");
  EXPECT_EQ(files("."), std::set<std::string>{"20240314.log"});
  now_ += 1s;
  write(*w, "b");
  EXPECT_EQ(files("."), (std::set<std::string>{"20240314.log", "20240311.log"}));
}

TEST_F(RollingTest, CreatesMissingDirectoriesAndAppends) {
  setZone("UTC0");
  now_ = utc(2024, 3, 14, 10, 0, 0);
  ASSERT_TRUE(fs::create_directories(dir_ / "a/b"));
  {
    // The inner scope closes this stream, so its line is on disk before the writer opens the file.
    std::ofstream earlier(dir_ / "a/b/keep.log");
    earlier << "kept\n";
  }
  auto [w, err] = NewWriter(path("a/b/keep.log"), 24h, nullptr, clock());
  ASSERT_FALSE(err) << err.Message();
  write(*w, "more\n");
  EXPECT_EQ(content("a/b/keep.log"), "kept\nmore\n");

  auto [nested, nestedErr] = NewWriter(path("x/y/z/app.log"), 24h, nullptr, clock());
  ASSERT_FALSE(nestedErr) << nestedErr.Message();
  // The mask can be read only by setting it, so the second call puts it back at once. Expected
  // modes are the requested ones less the masked bits: with 027, 0644 becomes 0640.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(path("x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(stat(path("x/y/z/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

// The backslash counts as a separator only for creating directories. The file is still opened
// under the name as given, which on POSIX is one entry called "logs\app-10.log" beside the
// directory "logs".
TEST_F(RollingTest, BackslashesSeparateDirectoriesWhenCreatingThem) {
  setZone("UTC0");
  now_ = utc(2024, 3, 14, 10, 0, 0);
  auto [w, err] = NewWriter(path("logs\\app-$h.log"), 24h, nullptr, clock());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
  EXPECT_TRUE(fs::exists(dir_ / "logs\\app-10.log"));
}

TEST_F(RollingTest, FailedRotationRecoversOnceTheFileCanBeOpened) {
  setZone("UTC0");
  now_ = utc(2024, 3, 14, 10, 0, 0);
  auto [w, err] = NewWriter(path("app-$h$m$s.log"), 24h, nullptr, clock());
  ASSERT_FALSE(err) << err.Message();
  write(*w, "before\n");

  // The next file's name is taken by a directory: opening it fails.
  ASSERT_TRUE(fs::create_directory(dir_ / "app-000000.log"));
  now_ = utc(2024, 3, 15, 0, 0, 1);
  // Two attempts show that a failed rotation stays pending: the second write tries the same name
  // again instead of skipping to a later period or using the old file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(testing::Message() << "attempt " << attempt);
    const core::IoResult failed = w->Write("lost\n");
    EXPECT_EQ(failed.n, 0u);
    ASSERT_TRUE(failed.err);
    // Each attempt tries the open again (not a close of a dead file).
    EXPECT_NE(failed.err, core::ErrClosed);
    EXPECT_NE(failed.err.Message().find("app-000000.log"), std::string::npos)
        << failed.err.Message();
  }

  // With the directory gone, the next write completes the rotation. The failed texts were not
  // buffered, so the file holds only "after".
  ASSERT_TRUE(fs::remove(dir_ / "app-000000.log"));
  write(*w, "after\n");
  EXPECT_EQ(content("app-100000.log"), "before\n");
  EXPECT_EQ(content("app-000000.log"), "after\n");
}

TEST_F(RollingTest, FirstFileThatCannotBeOpenedIsRetried) {
  setZone("UTC0");
  now_ = utc(2024, 3, 14, 10, 0, 0);
  ASSERT_TRUE(fs::create_directory(dir_ / "app-10.log"));
  auto [w, err] = NewWriter(path("app-$h.log"), 24h, nullptr, clock());
  // An error here does not mean a null writer: the caller gets both, and a later write opens the
  // file without any change of the clock.
  ASSERT_TRUE(err);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Write("lost").n, 0u);

  ASSERT_TRUE(fs::remove(dir_ / "app-10.log"));
  write(*w, "kept");
  EXPECT_EQ(content("app-10.log"), "kept");
}

TEST_F(RollingTest, NothingIsWrittenAfterClose) {
  setZone("UTC0");
  now_ = utc(2024, 3, 14, 10, 0, 0);
  auto [w, err] = NewWriter(path("app.log"), 24h, nullptr, clock());
  ASSERT_FALSE(err) << err.Message();
  write(*w, "a");
  EXPECT_FALSE(w->Close());

  // Unlike a failed open, Close is final: a write does not reopen the file, and a second Close
  // reports the same error.
  const core::IoResult late = w->Write("b");
  EXPECT_EQ(late.n, 0u);
  EXPECT_EQ(late.err, core::ErrClosed);
  EXPECT_EQ(late.err.Message(), "file already closed");
  EXPECT_EQ(w->Close(), core::ErrClosed);
  EXPECT_EQ(content("app.log"), "a");
}

TEST_F(RollingTest, OnRotateReceivesTheNameTheRotationOpens) {
  setZone("UTC0");
  now_ = utc(2024, 3, 14, 10, 0, 0);
  auto [w, err] = NewWriter(path("app-$h.log"), 24h, nullptr, clock());
  ASSERT_FALSE(err) << err.Message();
  // Sharing the promise lets the lambda be copied and keeps the promise alive as long as the
  // callback. It can be fulfilled only once, so the test rotates once; waiting on its future works
  // whichever thread runs the callback.
  auto rotated = std::make_shared<std::promise<std::string>>();
  w->OnRotate = [rotated](std::string name) { rotated->set_value(std::move(name)); };

  now_ = utc(2024, 3, 15, 1, 0, 0);
  write(*w, "x");
  // The callback gets the name held for this rotation, not the first file's.
  EXPECT_EQ(rotated->get_future().get(), path("app-00.log"));
  EXPECT_EQ(content("app-00.log"), "x");
}

// The time goes before the last extension, and the cleaned directory is joined with "/". So
// "app.log", whose directory is ".", gains "./", and "/app.log", whose directory is "/", ends up
// with two slashes.
TEST(RollingPathTest, PatternFromTheConfiguredPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"logs/app.log", "logs/app-$h$m$s.log"},
      {"./logs/app.log", "logs/app-$h$m$s.log"},
      {"app.log", "./app-$h$m$s.log"},
      {"logs/app.tar.gz", "logs/app.tar-$h$m$s.gz"},
      // Without an extension the whole name stays readable before the time.
      {"logs/app", "logs/app-$h$m$s"},
      {"logs/.log", "logs/.log-$h$m$s"},
      {"logs.d\\app", "./logs.d\\app-$h$m$s"},
      {"logs/app.", "logs/app-$h$m$s."},
      {"logs\\app.log", "./logs\\app-$h$m$s.log"},
      {"/var/log/app.log", "/var/log/app-$h$m$s.log"},
      {"/app.log", "//app-$h$m$s.log"},
  };
  for (const auto& [configured, want] : cases) {
    SCOPED_TRACE(configured);
    EXPECT_EQ(rollingPattern(configured), want);
  }
}

// Only "/" separates directories here. For "./a//b/../logs/app.log" the cleaning drops ".", the
// doubled slash and "b/..", leaving "a/logs"; a leading ".." has nothing to cancel and stays.
// Trailing slashes are ignored for the base, so "logs/" has both directory and base "logs".
TEST(RollingPathTest, PathParts) {
  struct partsCase {
    std::string_view path, dir, base, ext;
  };
  const partsCase cases[] = {
      {"logs/app.log", "logs", "app.log", ".log"},
      {"./a//b/../logs/app.log", "a/logs", "app.log", ".log"},
      {"app.log", ".", "app.log", ".log"},
      {"/app.log", "/", "app.log", ".log"},
      {"logs/", "logs", "logs", ""},
      {"///", "/", "/", ""},
      {"", ".", ".", ""},
      {"logs.d/app", "logs.d", "app", ""},
      {"logs\\app.log", ".", "logs\\app.log", ".log"},
      {"../logs/app.log", "../logs", "app.log", ".log"},
  };
  for (const partsCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathDir(c.path), c.dir);
    EXPECT_EQ(pathBase(c.path), c.base);
    EXPECT_EQ(pathExt(c.path), c.ext);
  }
}

// An empty result can mean that there is no extension, so callers cannot use it as the name. Only
// the last dot is cut, and a dot before a "/" or a backslash does not count.
TEST(RollingPathTest, FileNoExt) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"app.log", "app"},
      {"app.tar.gz", "app.tar"},
      {"app", ""},
      {".hidden", ""},
      {"app.", "app"},
      {"logs\\app.log", "logs\\app"},
      {"logs.d\\app", ""},
      {"logs.d/app", ""},
      {"dir/app.log", "dir/app"},
      {"", ""},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FileNoExt(name), want);
  }
}

TEST_F(RollingTest, MkdirAll) {
  EXPECT_FALSE(mkdirAll(path("p/q/r"), 0755));
  EXPECT_TRUE(fs::is_directory(dir_ / "p/q/r"));
  EXPECT_FALSE(mkdirAll(path("p/q/r"), 0755));  // already there
  EXPECT_FALSE(mkdirAll(path("p//q/./s/"), 0755));
  EXPECT_TRUE(fs::is_directory(dir_ / "p/q/s"));

  // Leaves an empty regular file in the way. Both calls fail at that file, so asking for
  // "file/sub" reports "file", the part that blocked it, and not the full path.
  std::ofstream(dir_ / "file");
  for (const std::string& blocked : {path("file"), path("file/sub")}) {
    SCOPED_TRACE(blocked);
    const core::Error err = mkdirAll(blocked, 0755);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "mkdir " + path("file") + ": Not a directory");
  }
}

}  // namespace
}  // namespace scribe
