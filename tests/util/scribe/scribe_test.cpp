/*
 * Tests the process-wide logger and its Init set-up, mostly in forked children because both change
 * state that would leak from one test into the next. Such a test makes a temporary directory,
 * passes a body to runInChild, then judges the exit status, the captured standard output and
 * error, and the files left in the directory. A body reports its own checks through its exit
 * status, since a gtest failure recorded in the child would not reach the parent. The patterns
 * stamp and setupStamp stand in for the dates and times that change with each run.
 */
#include "util/scribe/scribe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/util/scribe/relay/recording_writer.h"
#include "util/core/file.h"

namespace scribe {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Fixed answers for Init, given in the order file, level, rolling. An empty file name asks for
// console logging alone.
class testConfig final : public Config {
 public:
  testConfig(std::string file, std::string level, bool rolling)
      : file_(std::move(file)), level_(std::move(level)), rolling_(rolling) {}
  std::string GetLogFile() const override { return file_; }
  std::string GetLogLevel() const override { return level_; }
  bool IsLogRolling() const override { return rolling_; }

 private:
  std::string file_;
  std::string level_;
  bool rolling_;
};

struct childResult {
  int exitCode = -1;  // -1 when the child did not exit by itself
  std::string out;
  std::string err;
};

// Runs body in a forked child whose standard output and error go to files in
// dir, then ends the child with status 0. Init changes the process-wide
// logger and may end the process: the child keeps both away from the tests.
childResult runInChild(const TempDir& dir, const std::function<void()>& body) {
  const fs::path outPath = dir / "child.stdout", errPath = dir / "child.stderr";
  // The child starts with a copy of the parent's memory, including a default logger that an
  // earlier test in the same process has already made.
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptors 1 and 2 are replaced before body runs, so a logger that already writes to them
    // lands in the files too. Status 125 marks a failed redirection, apart from the 0, 1, 3 and 4
    // that the tests look for.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(125);
    body();
    // _exit skips static destructors, exit handlers and the flushing of stdio buffers, so the
    // child neither runs clean-up meant for the parent nor prints text that was buffered before
    // the fork.
    _exit(0);
  }
  int status = 0;
  // A signal may interrupt the wait while the child still runs, so EINTR waits again. The files
  // are complete only once the child has ended.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  childResult result;
  // A child killed by a signal keeps the -1, which no test accepts as success.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  // Removing the captures leaves in dir only what the body made, which lets a test demand that the
  // directory is empty, and lets one test run several children in turn.
  fs::remove(outPath);
  fs::remove(errPath);
  return result;
}

// The start of a line with Init's layout, any moment.
const std::string stamp = R"(\[[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] )";
// The start of a fatal set-up line on standard error.
const std::string setupStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// The names of dir's direct entries, sorted because directory_iterator gives them in no set order.
// It throws when dir does not exist, so a test also fails if a directory it expects was not made.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every level but fatal, which would end the process.
void logEveryLevel() {
  // Level 1 is the one left out. Level 0 prints without a tag, and level 6 lies beyond what
  // "DEBUG" lets through.
  for (const Level level : {0u, 2u, 3u, 4u, 5u, 6u})
    DefaultLogger()->Logf(level, "level %d", level);
}

// Runs in the test process itself, so the children that later tests fork in the same run inherit
// this logger.
TEST(DefaultLoggerTest, OneLoggerOnStandardOutput) {
  Logger* logger = DefaultLogger();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(DefaultLogger(), logger);
  EXPECT_EQ(&logger->Printer->outputs()[0]->writer(), &core::File::Stdout());
  EXPECT_TRUE(logger->Printer->DirectOutput());
  EXPECT_TRUE(logger->Printer->IsSync());
}

TEST(DefaultLoggerTest, LogsToStandardOutputWithTheDefaultLayout) {
  const TempDir dir("scribe-default");
  const childResult child = runInChild(dir, [] { DefaultLogger()->Logf(4, "hello %s", "there"); });
  EXPECT_EQ(child.exitCode, 0);
  // regex_match must cover the whole output, so a second line or stray text before the date fails
  // the test as well.
  EXPECT_TRUE(std::regex_match(
      child.out,
      std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2} \\[INFO\\] hello there\n")))
      << child.out;
}

TEST(DefaultLoggerTest, LogToStderrBeforeTheFirstLineMovesEveryLineThere) {
  const TempDir dir("scribe-stderr");
  // The statuses tell the parent what happened: 0 when the logger moved to standard error, 4 when
  // it could not move, and 3 when a call after the first line still claimed to move it.
  const childResult child = runInChild(dir, [] {
    // A logger made before this child was forked cannot move.
    const bool moved = LogToStderr();
    DefaultLogger()->Logf(4, "hello");
    if (LogToStderr()) _exit(3);  // too late now
    _exit(moved ? 0 : 4);
  });
  ASSERT_TRUE(child.exitCode == 0 || child.exitCode == 4) << child.exitCode;
  // Both outcomes are valid, so the stream to inspect follows from the status: the line must be on
  // that stream and the other one must be empty.
  const std::string& console = child.exitCode == 0 ? child.err : child.out;
  const std::string& other = child.exitCode == 0 ? child.out : child.err;
  EXPECT_NE(console.find("[INFO] hello\n"), std::string::npos) << console;
  EXPECT_EQ(other, "");
}

TEST(ForwardersTest, ReachTheDefaultLogger) {
  const TempDir dir("scribe-forward");
  const childResult child = runInChild(dir, [] {
    // Static, so the writer outlives this lambda, as does the process-wide logger it is added to.
    static rapt_test::RecordingWriter extra;
    // Besides setting up the logger, this checks that the forwarders return the shared objects
    // themselves and not copies, by comparing addresses. The && runs them from left to right and
    // stops at the first mismatch.
    const bool chained = &SetLevel("error") == DefaultLogger() &&
                         &SetTimeFormat("") == DefaultLogger() &&
                         &AddOutput(extra) == DefaultLogger()->Printer.get();
    DefaultLogger()->Logf(3, "dropped");
    DefaultLogger()->Logf(2, "kept");
    // At "error", level 2 passes and level 3 is dropped. The empty time format leaves no stamp, so
    // the line can be compared exactly.
    if (!chained || extra.All() != "[ERRO] kept\n") _exit(3);
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.out, "[ERRO] kept\n");
}

TEST(InitTest, WithoutALogFileOnlyTheConsoleLogs) {
  const TempDir dir("scribe-init");
  const childResult child = runInChild(dir, [] {
    Init(testConfig("", "info", false));
    DefaultLogger()->Logf(4, "hello %d", 1);
    DefaultLogger()->Logf(5, "hidden");
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_TRUE(std::regex_match(child.out, std::regex(stamp + "\\[INFO\\] hello 1\n"))) << child.out;
  EXPECT_EQ(child.err, "");
  // With an empty file name, Init must not create a file or directory here.
  EXPECT_TRUE(entries(dir.Path()).empty());
}

TEST(InitTest, PlainFileIsEmptiedAndGetsThePlainLine) {
  const TempDir dir("scribe-init");
  const fs::path log = dir / "logs" / "app.log";
  WriteFile(log, "left from the last run\n");
  const childResult child = runInChild(dir, [&log] {
    // The upper-case name must work like a lower-case one: level 5 still comes out below.
    Init(testConfig(log.string(), "DEBUG", false));
    logEveryLevel();
  });
  EXPECT_EQ(child.exitCode, 0);
  // Six calls give five lines: level 0 has no tag and level 6 is dropped.
  EXPECT_TRUE(std::regex_match(
      child.out, std::regex(stamp + "level 0\n" + stamp + "\\[ERRO\\] level 2\n" + stamp +
                            "\\[WARN\\] level 3\n" + stamp + "\\[INFO\\] level 4\n" + stamp +
                            "\\[DBUG\\] level 5\n")))
      << child.out;
  // The file must equal the console output byte for byte, stamps included, which also proves that
  // the old text is gone.
  EXPECT_EQ(ReadFile(log), child.out);
}

TEST(InitTest, PlainFileIsCreatedWithMode0666AndItsDirectories0755) {
  const TempDir dir("scribe-init");
  const fs::path log = dir / "a" / "b" / "app.log";
  const childResult child = runInChild(dir, [&log] {
    // With a usual mask of 022 the file would get 0644, hiding the mode that was asked for. The
    // change stays in the child.
    umask(0);
    Init(testConfig(log.string(), "info", false));
  });
  EXPECT_EQ(child.exitCode, 0);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(InitTest, RollingFileIsNamedByThePattern) {
  const TempDir dir("scribe-init");
  const childResult child = runInChild(dir, [&dir] {
    Init(testConfig((dir / "logs" / "app.log").string(), "info", true));
    DefaultLogger()->Logf(4, "rolled %d", 1);
  });
  EXPECT_EQ(child.exitCode, 0);
  const std::vector<std::string> files = entries(dir / "logs");
  // ASSERT, because files[0] is read next. The configured app.log must appear as "app-", six
  // digits and ".log", with no plain app.log beside it.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex("app-[0-9]{6}\\.log"))) << files[0];
  EXPECT_TRUE(std::regex_match(child.out, std::regex(stamp + "\\[INFO\\] rolled 1\n")))
      << child.out;
  EXPECT_EQ(ReadFile(dir / "logs" / files[0]), child.out);
}

TEST(InitTest, UnknownLevelNameSwitchesLoggingOff) {
  const TempDir dir("scribe-init");
  const fs::path log = dir / "app.log";
  const childResult child = runInChild(dir, [&log] {
    Init(testConfig(log.string(), "loud", false));
    // The loop includes level 1, the fatal one that logEveryLevel avoids. With logging off it must
    // neither print nor end the process, so the child still reaches status 0.
    for (Level level = 1; level <= 6; ++level) DefaultLogger()->Logf(level, "level %d", level);
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(ReadFile(log), "");
}

TEST(InitTest, FailuresEndTheProcessWithOneLineOnStandardError) {
  const TempDir dir("scribe-init");
  WriteFile(dir / "blocker", "a file where a directory should be");
  fs::create_directory(dir / "taken");
  // 304 bytes in one path component, above the 255 that common file systems allow, so opening it
  // fails with ENAMETOOLONG.
  const std::string tooLong = (dir / (std::string(300, 'n') + ".log")).string();
  // message is the part of the error line that must appear. The rolling case stops after "open "
  // because the name opened there is made from the pattern and is not the configured one.
  const struct {
    std::string name;
    testConfig config;
    std::string message;
  } cases[] = {
      {"directory in the way", testConfig((dir / "blocker" / "app.log").string(), "info", false),
       "创建日志目录失败,mkdir " + (dir / "blocker").string() + ": Not a directory"},
      {"plain file is a directory", testConfig((dir / "taken").string(), "info", false),
       "创建日志文件失败,open " + (dir / "taken").string() + ": Is a directory"},
      {"plain file name too long", testConfig(tooLong, "info", false),
       "创建日志文件失败,open " + tooLong + ": File name too long"},
      {"rolling file name too long", testConfig(tooLong, "info", true), "创建日志文件失败,open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const childResult child = runInChild(dir, [&c] {
      // Init must end the child with status 1. Were it to return, the next line would reach
      // standard output and runInChild would end with 0, failing two checks.
      Init(c.config);
      DefaultLogger()->Logf(4, "must not be reached");
    });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.out, "");
    EXPECT_TRUE(std::regex_match(child.err, std::regex(setupStamp + "[^\n]*\n"))) << child.err;
    // A plain search, since the paths and messages may hold characters that are special in a
    // regular expression.
    EXPECT_NE(child.err.find(c.message), std::string::npos) << child.err;
  }
}

}  // namespace
}  // namespace scribe
