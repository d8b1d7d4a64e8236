#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FaultServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

class HardCasesTest : public ::testing::Test {
 protected:
  std::string body_ = testsupport::RandomBytes(4 << 20, 21);
  TempDir dir_;
};

TEST_F(HardCasesTest, FullDiskEndsWithAClearErrorAndNoLoop) {
  FaultServer server(body_);
  // /dev/full accepts the open and fails every write with ENOSPC.
  auto r = e2e::RunRapt(dir_.Path(), {"-u", server.Url("/file"), "-o", "/dev/full"}, {}, 30s);
  EXPECT_TRUE(r.Exited);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Stdout.find("[ERRO] write to file error write /dev/full: No space left on device"),
            std::string::npos)
      << r.Stdout;
  EXPECT_LE(server.Requests().size(), 1u + e2e::RangeCount(3)) << "one pass, no retry";
}

TEST_F(HardCasesTest, FileSizeLimitEndsWithAClearError) {
  FaultServer server(body_);
  // A shell sets a 1 MiB file-size limit and ignores SIGXFSZ, so a write past
  // it fails with EFBIG instead of killing the process.
  auto o = e2e::RaptOptions(dir_.Path(), {"-u", server.Url("/file"), "-o", "out.bin"}, {}, 30s);
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "ulimit -f 1024; trap '' XFSZ; exec \"$0\" \"$@\""};
  argv.insert(argv.end(), o.Argv.begin(), o.Argv.end());
  o.Argv = argv;
  auto r = testsupport::RunSubprocess(o);
  EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
  // The reservation of the whole length fails before any byte is fetched.
  EXPECT_NE(r.Stdout.find("[ERRO] download failed,allocate out.bin: File too large"),
            std::string::npos)
      << r.Stdout;
  EXPECT_EQ(server.Requests().size(), 1u) << "the probe only, no retry";
  // What did get written is right at its offsets.
  std::string got = testsupport::ReadFile(dir_ / "out.bin");
  ASSERT_LE(got.size(), std::size_t{1} << 20);
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != '\0' && got[i] != body_[i]) FAIL() << "wrong byte at " << i;
  }
}

// A declared length near the largest offset (2^63 - 1), sent with a short
// body: a file that cannot take it fails before any range is planned, with
// the reservation's own error and no retry; the null device takes any
// length, and there the run goes on asking for the rest, as any run whose
// answers break, and a stop ends it at once. Planning such a length once
// overflowed and looped for good, growing by a gigabyte a second.
TEST_F(HardCasesTest, ALengthNearTheLargestOffsetIsWeighedWithoutOverflow) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;  // 143 (SIGTERM): it runs until stopped
  };
  const std::string sha256 = "sha256:" + std::string(64, '0');
  const Case cases[] = {
      {"a file", {"-o", "out.bin"}, 1},
      {"the null device", {"-o", "/dev/null"}, 128 + SIGTERM},
      {"the null device, written in order for a checksum",
       {"-o", "/dev/null", "-checksum", sha256},
       128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultServer server(body_.substr(0, 64 << 10),
                       {.Framing = testsupport::BodyFraming::kUntilClose,
                        .ExtraHeaders = {"Content-Length: 9223372036854775807"}});
    std::vector<std::string> args = {"-u", server.Url("/file"), "-t", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testsupport::Subprocess rapt(e2e::RaptOptions(dir.Path(), args, {}, 30s));
    if (c.exitCode == 128 + SIGTERM) {
      EXPECT_TRUE(rapt.WaitForStdout("[INFO] downloaded[", 10s)) << rapt.Stdout();
      rapt.Signal(SIGTERM);
    }
    auto r = rapt.Wait(10s);
    ASSERT_TRUE(r.Exited) << "the run hung: " << r.Stdout;
    EXPECT_EQ(r.ExitCode, c.exitCode) << r.Stdout;
    if (c.exitCode == 1) {
      EXPECT_EQ(e2e::CountLines(r.Stdout,
                                "[ERRO] download failed,allocate out.bin: No space left "
                                "on device"),
                1)
          << r.Stdout;
      EXPECT_EQ(server.Requests().size(), 1u) << "the probe only, no retry";
      EXPECT_EQ(fs::file_size(dir / "out.bin"), 0u) << "nothing is written";
    } else {
      EXPECT_NE(r.Stdout.find("[INFO] stopped by SIGTERM"), std::string::npos) << r.Stdout;
    }
  }
}

// The room check before the first byte counts the state file too: its block
// and its temporary's, which both exist for a moment while a save replaces
// the state. Each case runs in a tmpfs of its own, in a mount namespace
// (where unprivileged user namespaces are allowed), so its size is exact. A
// background job of a script ignores SIGINT, so the stop is a SIGTERM.
TEST_F(HardCasesTest, RoomForTheStateFileIsCheckedBeforeTheFirstByte) {
  if (testsupport::RunSubprocess({.Argv = {"unshare", "-rm", "true"}}).ExitCode != 0) {
    GTEST_SKIP() << "no mount namespace for a small file system here";
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    std::size_t pages;  // of room past the file's own
    // What runs in the small file system, rapt's command line being
    // "$0" "$@".
    std::string script;
    int exitCode;
    std::vector<std::string> logHas;
    std::string listing;  // what the file system holds at the end
  };
  const Case cases[] = {
      {"room for the file and both state files: stopped, then resumed",
       2,
       "\"$0\" \"$@\" & pid=$!; sleep 2; kill -TERM $pid; wait $pid; echo \"first run: $?\"; "
       "\"$0\" \"$@\"",
       0,
       {"first run: 143\n", "resuming: ", "downloaded[4.00MB/4.00MB, 100.00%"},
       "out.bin\n"},
      {"room for the file and one state file",
       1,
       "\"$0\" \"$@\"",
       1,
       {"[ERRO] download failed,allocate out.bin: No space left on device\n"},
       "out.bin\n"},
      {"room for the file alone",
       0,
       "\"$0\" \"$@\"",
       1,
       {"[ERRO] download failed,allocate out.bin: No space left on device\n"},
       "out.bin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "small");
    FaultServer server(body_, {.RateLimit = 512 << 10});
    const std::size_t size = body_.size() + c.pages * page;
    // One connection, so the file is dense: what it holds on disk is what
    // it was written and reserved, and a resumed run must count that as its
    // own and ask only for the rest.
    auto o = e2e::RaptOptions(dir.Path(), {"-u", server.Url("/file"), "-o", "out.bin", "-t", "1"},
                              {}, 60s);
    std::vector<std::string> argv = {
        "unshare", "-rm", "/bin/sh", "-c",
        "mount -t tmpfs -o size=" + std::to_string(size) +
            " rapt-small small && cd small || exit 99; " + c.script +
            "; s=$?; ls -A > ../listing; cp out.bin ../out.bin 2>/dev/null; exit $s"};
    argv.insert(argv.end(), o.Argv.begin(), o.Argv.end());
    o.Argv = argv;
    auto r = testsupport::RunSubprocess(o);
    ASSERT_NE(r.ExitCode, 99) << r.Stderr;
    EXPECT_EQ(r.ExitCode, c.exitCode) << r.Stdout << r.Stderr;
    for (const std::string& needle : c.logHas) {
      EXPECT_NE(r.Stdout.find(needle), std::string::npos) << "missing: " << needle << "\n"
                                                          << r.Stdout;
    }
    EXPECT_EQ(testsupport::ReadFile(dir / "listing"), c.listing);
    if (c.exitCode == 0) {
      EXPECT_TRUE(testsupport::ReadFile(dir / "out.bin") == body_);
    } else {
      EXPECT_EQ(server.Requests().size(), 1u) << "the probe only: no byte was fetched";
      EXPECT_EQ(e2e::CountLines(r.Stdout, "No space left on device"), 1) << r.Stdout;
    }
  }
}

TEST_F(HardCasesTest, KilledMidDownloadThenRunAgainGivesTheRightFile) {
  FaultServer server(body_, {.RateLimit = 1 << 20});
  {
    testsupport::Subprocess first(
        e2e::RaptOptions(dir_.Path(), {"-u", server.Url("/file"), "-o", "out.bin", "-t", "2"}));
    ASSERT_TRUE(first.WaitForStdout("[INFO] downloaded[", 20s)) << first.Stdout();
    first.Signal(SIGKILL);
    first.Wait(10s);
  }
  ASSERT_LT(std::filesystem::file_size(dir_ / "out.bin"), body_.size() + 1);
  server.SetOptions({});
  auto r = e2e::RunRapt(dir_.Path(), {"-u", server.Url("/file"), "-o", "out.bin", "-t", "2"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(testsupport::ReadFile(dir_ / "out.bin"), body_);
}

TEST_F(HardCasesTest, LogDirectoryThatCannotBeCreatedEndsAtSetUp) {
  FaultServer server(body_);
  testsupport::WriteFile(dir_ / "blocker", "a file where a directory should be");
  testsupport::WriteFile(dir_ / "config.json", R"({"logFile": "blocker/logs/rapt.log"})");
  auto r = e2e::RunRapt(dir_.Path(), {"-u", server.Url("/file"), "-o", "out.bin"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Stderr.find(" 创建日志目录失败,"), std::string::npos) << r.Stderr;
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HardCasesTest, LogFileReceivesPlainLines) {
  FaultServer server(body_);
  testsupport::WriteFile(dir_ / "config.json",
                         R"({"logFile": "logs/rapt.log", "logLevel": "INFO"})");
  auto r = e2e::RunRapt(dir_.Path(), {"-u", server.Url("/file"), "-o", "out.bin"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  std::string log = testsupport::ReadFile(dir_ / "logs/rapt.log");
  EXPECT_NE(log.find("] [INFO] downloaded[4.00MB/4.00MB, 100.00%, "), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(HardCasesTest, ClosedStandardOutputDoesNotReachTheFile) {
  FaultServer server(body_);
  // Started with descriptors 1 and 2 closed, the output file would otherwise
  // be opened as descriptor 1 and receive the log lines.
  auto o = e2e::RaptOptions(dir_.Path(), {"-u", server.Url("/file"), "-o", "out.bin"});
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&- 2>&-"};
  argv.insert(argv.end(), o.Argv.begin(), o.Argv.end());
  o.Argv = argv;
  auto r = testsupport::RunSubprocess(o);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(testsupport::ReadFile(dir_ / "out.bin"), body_);
}

TEST_F(HardCasesTest, BrokenPipeOnStandardOutputDoesNotStopTheDownload) {
  FaultServer server(body_, {.RateLimit = 2 << 20});
  // The reader of rapt's output goes away after the banner.
  auto o = e2e::RaptOptions(dir_.Path(), {"-u", server.Url("/file"), "-o", "out.bin"});
  std::string command = "\"$0\" \"$@\" | head -c 1 >/dev/null; exit 0";
  std::vector<std::string> argv = {"/bin/sh", "-c", command};
  argv.insert(argv.end(), o.Argv.begin(), o.Argv.end());
  o.Argv = argv;
  auto r = testsupport::RunSubprocess(o);
  EXPECT_EQ(r.ExitCode, 0);
  // sh returns once head has gone; wait for rapt itself to finish the file.
  for (int i = 0; i < 200 && testsupport::ReadFile(dir_ / "out.bin") != body_; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(testsupport::ReadFile(dir_ / "out.bin"), body_);
}

}  // namespace
