// Resuming across runs: the state file beside the output, runs killed or
// stopped at any moment, and a file replaced on the server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FaultOptions;
using testsupport::FaultServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

class ResumeTest : public ::testing::Test {
 protected:
  std::vector<std::string> args(const FaultServer& server) {
    return {"-u", server.Url("/file"), "-o", "out.bin", "-t", "2"};
  }
  testsupport::SubprocessResult Run(const FaultServer& server) {
    return e2e::RunRapt(dir_.Path(), args(server), {}, 120s);
  }
  testsupport::Subprocess Start(const FaultServer& server) {
    return testsupport::Subprocess(e2e::RaptOptions(dir_.Path(), args(server)));
  }
  std::string Output() { return testsupport::ReadFile(dir_ / "out.bin"); }
  bool StateExists() { return std::filesystem::exists(dir_ / "out.bin.rapt"); }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
};

TEST_F(ResumeTest, KilledAtRandomPointsThenRunAgainFetchesOnlyWhatIsMissing) {
  const std::string body = testsupport::RandomBytes(16 << 20, 31);
  FaultServer server(body, {.RateLimit = 1 << 20, .ETag = "\"v1\""});
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> after(500, 2500);
  for (int kill = 0; kill < 3; ++kill) {
    testsupport::Subprocess p = Start(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(after(rng)));
    p.Signal(SIGKILL);
    p.Wait(10s);
  }
  auto r = Run(server);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(Output(), body);
  EXPECT_FALSE(StateExists()) << "a complete download leaves no state file";
  // Each killed run loses at most what came after its last save.
  EXPECT_LE(server.BodyBytesSent(), static_cast<std::int64_t>(body.size()) * 125 / 100);
  EXPECT_NE(r.Stdout.find("100.00%"), std::string::npos) << r.Stdout;
  // Every ranged request knew the version and said so.
  for (const auto& req : server.Requests()) {
    if (req.Range) {
      EXPECT_EQ(req.IfRange.value_or(""), "\"v1\"") << *req.Range;
    }
  }
}

TEST_F(ResumeTest, InterruptSavesTheStateAndTheSameCommandFinishes) {
  const std::string body = testsupport::RandomBytes(4 << 20, 32);
  FaultServer server(body, {.RateLimit = 1 << 20, .LastModified = "Tue, 15 Dec 2026 10:00:00 GMT"});
  {
    testsupport::Subprocess p = Start(server);
    ASSERT_TRUE(p.WaitForStdout("[INFO] downloaded[", 20s)) << p.Stdout();
    p.Signal(SIGINT);
    auto r = p.Wait(5s);
    EXPECT_FALSE(r.TimedOut) << "a stop signal ends a live transfer promptly";
    EXPECT_EQ(r.ExitCode, 130) << r.Stdout;
    EXPECT_NE(r.Stdout.find("stopped by SIGINT; run the same command again to continue"),
              std::string::npos)
        << r.Stdout;
    EXPECT_TRUE(StateExists());
  }
  const std::int64_t firstRun = server.BodyBytesSent();
  auto r = Run(server);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(Output(), body);
  EXPECT_FALSE(StateExists());
  EXPECT_NE(r.Stdout.find("resuming: "), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("downloaded[4.00MB/4.00MB, 100.00%"), std::string::npos) << r.Stdout;
  EXPECT_LE(server.BodyBytesSent(), static_cast<std::int64_t>(body.size()) * 125 / 100)
      << "first run " << firstRun;
}

// A signed link expires and the same file is fetched again through a fresh
// one: the state file, which never held the link's signature nor its
// password, continues the download when the answer shows the same file (the
// same length and strong ETag), and starts over when nothing but the length,
// a weak ETag or a date could tell it.
TEST_F(ResumeTest, AFreshSignedLinkContinuesTheSameFile) {
  const std::string body = testsupport::RandomBytes(4 << 20, 44);
  struct Case {
    const char* name;
    std::string etag;
    std::string lastModified;
    bool continues;
  };
  const Case cases[] = {
      {"a strong ETag", "\"v1\"", "", true},
      {"a weak ETag", "W/\"v1\"", "", false},
      {"a date alone", "", "Tue, 15 Dec 2026 10:00:00 GMT", false},
      {"nothing", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string first = "/file?X-Amz-Expires=60&X-Amz-Signature=f1rstsig";
    FaultServer server(body, {.BodyPath = first,
                              .RateLimit = 1 << 20,
                              .ETag = c.etag,
                              .LastModified = c.lastModified});
    const auto link = [&](const std::string& target) {
      std::string url = server.Url(target);
      return url.insert(url.find("://") + 3, "user:s3cret@");
    };
    {
      testsupport::Subprocess p(
          e2e::RaptOptions(dir.Path(), {"-u", link(first), "-o", "out.bin", "-t", "2"}));
      ASSERT_TRUE(p.WaitForStdout("[INFO] downloaded[", 20s)) << p.Stdout();
      p.Signal(SIGINT);
      EXPECT_EQ(p.Wait(10s).ExitCode, 130);
    }
    const std::string state = testsupport::ReadFile(dir / "out.bin.rapt");
    for (const char* secret : {"f1rstsig", "X-Amz", "s3cret", "user", "?"}) {
      EXPECT_EQ(state.find(secret), std::string::npos) << secret << " in " << state;
    }
    // The first link has expired: the server serves only the fresh one.
    const std::string fresh = "/file?X-Amz-Expires=60&X-Amz-Signature=s3c0nd";
    FaultOptions renewed = server.Options();
    renewed.BodyPath = fresh;
    server.SetOptions(renewed);
    const std::int64_t before = server.BodyBytesSent();
    auto r = e2e::RunRapt(dir.Path(), {"-u", link(fresh), "-o", "out.bin", "-t", "2"}, {}, 120s);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_EQ(testsupport::ReadFile(dir / "out.bin"), body);
    const std::int64_t second = server.BodyBytesSent() - before;
    if (c.continues) {
      EXPECT_NE(r.Stdout.find("continuing with a new URL"), std::string::npos) << r.Stdout;
      EXPECT_NE(r.Stdout.find("resuming: "), std::string::npos) << r.Stdout;
      EXPECT_LT(second, static_cast<std::int64_t>(body.size())) << "only what was missing";
    } else {
      EXPECT_EQ(r.Stdout.find("continuing with a new URL"), std::string::npos) << r.Stdout;
      EXPECT_NE(r.Stdout.find("it was saved for another URL"), std::string::npos) << r.Stdout;
      EXPECT_GE(second, static_cast<std::int64_t>(body.size())) << "started over";
    }
  }
}

// A file the server named is created new (a rerun of the same command would
// save to name.1 and start over), so the stop line names the file to give
// with -o, and that rerun continues the download. What the stopped run leaves
// never looks complete: the file is no longer than the bytes that arrived.
TEST_F(ResumeTest, AServerNamedDownloadStoppedContinuesUnderItsName) {
  const std::string body = testsupport::RandomBytes(8 << 20, 38);
  FaultServer server(body, {.ContentDisposition = "attachment; filename=\"named \\\"1\\\".bin\"",
                            .RateLimit = 1 << 20});
  const std::string name = "named \"1\".bin";
  {
    testsupport::Subprocess p(
        e2e::RaptOptions(dir_.Path(), {"-u", server.Url("/file"), "-o", "", "-t", "2"}));
    // Three seconds in, each connection has fetched about 3 MiB of its 4 MiB
    // half: storage reserved ahead in steps as large as what came would
    // reach the end already.
    ASSERT_TRUE(p.WaitForOutput(
        [](std::string_view out, std::string_view) {
          return e2e::CountLines(std::string(out), "[INFO] downloaded[") >= 3;
        },
        20s))
        << p.Stdout();
    p.Signal(SIGINT);
    auto r = p.Wait(5s);
    EXPECT_EQ(r.ExitCode, 130) << r.Stdout;
    EXPECT_NE(
        r.Stdout.find("[INFO] stopped by SIGINT; run again with -o \"named \\\"1\\\".bin\" to "
                      "continue the download\n"),
        std::string::npos)
        << r.Stdout;
    EXPECT_EQ(r.Stdout.find("run the same command again"), std::string::npos) << r.Stdout;
    EXPECT_EQ(Names(), (std::vector<std::string>{name, name + ".rapt"}));
    EXPECT_LT(fs::file_size(dir_ / name), body.size()) << "a stopped download looks complete";
  }
  auto r = e2e::RunRapt(dir_.Path(), {"-u", server.Url("/file"), "-o", name, "-t", "2"}, {}, 120s);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_NE(r.Stdout.find("resuming: "), std::string::npos) << r.Stdout;
  EXPECT_TRUE(testsupport::ReadFile(dir_ / name) == body);
  EXPECT_EQ(Names(), std::vector<std::string>{name});
  EXPECT_LE(server.BodyBytesSent(), static_cast<std::int64_t>(body.size()) * 125 / 100);
}

TEST_F(ResumeTest, OtherStopSignalsExitWithTheirOwnStatus) {
  const std::string body = testsupport::RandomBytes(8 << 20, 33);
  FaultServer server(body, {.RateLimit = 1 << 20});
  for (auto [sig, status] : {std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
    SCOPED_TRACE(status);
    std::filesystem::remove(dir_ / "out.bin");
    std::filesystem::remove(dir_ / "out.bin.rapt");
    testsupport::Subprocess p = Start(server);
    ASSERT_TRUE(p.WaitForStdout("[INFO] downloaded[", 20s)) << p.Stdout();
    p.Signal(sig);
    auto r = p.Wait(5s);
    EXPECT_EQ(r.ExitCode, status) << r.Stdout;
    EXPECT_TRUE(StateExists());
  }
}

TEST_F(ResumeTest, AFileReplacedOnTheServerIsNeverMixed) {
  const std::string body = testsupport::RandomBytes(4 << 20, 34);
  const std::string replacement = testsupport::Inverted(body);
  const FaultOptions old{
      .RateLimit = 512 << 10, .ETag = "\"old\"", .LastModified = "Tue, 15 Dec 2026 10:00:00 GMT"};
  {
    SCOPED_TRACE("within a run: answers stop after 512 KiB, so passes repeat across the swap");
    FaultServer server(body, {.DropAfterBytes = 512 << 10,
                              .ETag = "\"old\"",
                              .LastModified = "Tue, 15 Dec 2026 10:00:00 GMT",
                              .ReplaceAfterBytes = 1 << 20,
                              .ReplacementBody = replacement,
                              .ReplacementETag = "\"new\"",
                              .ReplacementLastModified = "Wed, 16 Dec 2026 10:00:00 GMT"});
    auto r = Run(server);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_TRUE(Output() == replacement) << "the end is the new version whole";
    EXPECT_NE(r.Stdout.find("file changed on the server"), std::string::npos) << r.Stdout;
    std::filesystem::remove(dir_ / "out.bin");
  }
  {
    SCOPED_TRACE("between two runs, the old version's file longer than the new one");
    FaultServer server(body, old);
    testsupport::Subprocess p = Start(server);
    ASSERT_TRUE(p.WaitForStdout("[INFO] downloaded[", 20s)) << p.Stdout();
    p.Signal(SIGINT);
    auto first = p.Wait(5s);
    ASSERT_EQ(first.ExitCode, 130) << first.Stdout;
    ASSERT_TRUE(StateExists()) << first.Stdout;
    const std::string shorter = replacement.substr(0, replacement.size() - 1000);
    server.ReplaceBody(shorter, "\"new\"", "Wed, 16 Dec 2026 10:00:00 GMT");
    server.SetOptions({.ETag = "\"new\"", .LastModified = "Wed, 16 Dec 2026 10:00:00 GMT"});
    auto r = Run(server);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_TRUE(Output() == shorter) << "nothing of the old version is left";
    EXPECT_NE(r.Stdout.find("file changed on the server since the last run"), std::string::npos)
        << r.Stdout;
    EXPECT_FALSE(StateExists());
  }
}

// An ETag that is no entity tag (here bytes that are not UTF-8, which JSON
// cannot hold as they are) is kept in the state file as it was sent: the
// same tag on the next run resumes the download as a checked version, and
// another one starts the file over.
TEST_F(ResumeTest, AnOpaqueTagIsKeptInTheStateAndComparedOnTheNextRun) {
  const std::string body = testsupport::RandomBytes(4 << 20, 36);
  const std::string replacement = testsupport::Inverted(body);
  const std::string tag =
      "\"\xff\xe9"
      "1\"";
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "another tag on the next run" : "the same tag on the next run");
    fs::remove(dir_ / "out.bin");
    FaultServer server(body, {.RateLimit = 1 << 20, .ETag = tag});
    {
      testsupport::Subprocess p = Start(server);
      ASSERT_TRUE(p.WaitForStdout("[INFO] downloaded[", 20s)) << p.Stdout();
      p.Signal(SIGINT);
      ASSERT_EQ(p.Wait(5s).ExitCode, 130);
      ASSERT_TRUE(StateExists());
    }
    EXPECT_NE(testsupport::ReadFile(dir_ / "out.bin.rapt").find("\"opaqueEtag\":\"22ffe93122\""),
              std::string::npos)
        << testsupport::ReadFile(dir_ / "out.bin.rapt");
    if (changed)
      server.ReplaceBody(replacement,
                         "\"\xff\xe9"
                         "2\"",
                         "");
    server.SetOptions({.ETag = changed ? "\"\xff\xe9"
                                         "2\""
                                       : tag});
    auto r = Run(server);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_TRUE(Output() == (changed ? replacement : body));
    EXPECT_EQ(r.Stdout.find("resuming: ") != std::string::npos, !changed) << r.Stdout;
    EXPECT_EQ(r.Stdout.find("file changed on the server since the last run") != std::string::npos,
              changed)
        << r.Stdout;
    EXPECT_EQ(r.Stdout.find("the file's identity cannot be checked"), std::string::npos)
        << r.Stdout;
    EXPECT_FALSE(StateExists());
  }
}

TEST_F(ResumeTest, BadStateFilesAreIgnoredWithAWarning) {
  const std::string body = testsupport::RandomBytes(2 << 20, 35);
  FaultServer server(body);
  struct Case {
    const char* name;
    std::string state;
    std::string warning;  // a part of the one warning
  };
  const Case cases[] = {
      {"garbage", "not json at all", "; it begins \"not json at all\"\n"},
      {"truncated",
       "{\"version\": 1, \"url\": ", "; it begins \"{\\\"version\\\": 1, \\\"url\\\": \"\n"},
      // The parser's own message would quote the whole unfinished string.
      {"900 KB string", "{\"version\": 1, \"url\": \"" + std::string(900 << 10, 'A'),
       "; it begins \"{\\\"version\\\": 1, \\\"url\\\": \\\"" + std::string(41, 'A') + "\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An output full of wrong bytes that a trusted state would keep.
    testsupport::WriteFile(dir_ / "out.bin", std::string(body.size(), 'x'));
    testsupport::WriteFile(dir_ / "out.bin.rapt", c.state);
    auto r = Run(server);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_TRUE(Output() == body) << "never a skipped byte on a bad state file's word";
    EXPECT_EQ(e2e::CountLines(r.Stdout, "[WARN] ignoring out.bin.rapt: "), 1) << r.Stdout;
    EXPECT_NE(r.Stdout.find(c.warning), std::string::npos) << r.Stdout.substr(0, 4096);
    EXPECT_LT(r.Stdout.size(), std::size_t{16} << 10) << "the state file's text is not echoed";
    EXPECT_FALSE(StateExists());
  }
}

// Whatever sits at the state file's names when a run begins: it is neither
// written through nor waited on. A run is stopped mid-way (so it saves) and
// run again to the end.
TEST_F(ResumeTest, WhatSitsAtTheStateFilesNamesIsNeverWrittenThroughNorWaitedOn) {
  const std::string body = testsupport::RandomBytes(4 << 20, 36);
  const std::string precious = "a file of the user's, elsewhere\n";
  FaultServer server(body, {.RateLimit = 1 << 20});
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& victim)> plant;
    const char* warning;  // the one warning of the first run; nullptr: none
  };
  auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p; };
  const Case cases[] = {
      {"hard link at the temporary name",
       [](const fs::path& d, const fs::path& v) {
         fs::create_hard_link(v, d / "out.bin.rapt.tmp");
       },
       nullptr},
      {"symbolic link at the temporary name",
       [](const fs::path& d, const fs::path& v) { fs::create_symlink(v, d / "out.bin.rapt.tmp"); },
       nullptr},
      {"FIFO at the temporary name",
       [&](const fs::path& d, const fs::path&) { fifo(d / "out.bin.rapt.tmp"); }, nullptr},
      {"symbolic link to a FIFO at the temporary name",
       [&](const fs::path& d, const fs::path& v) {
         fifo(v.parent_path() / "fifo");
         fs::create_symlink(v.parent_path() / "fifo", d / "out.bin.rapt.tmp");
       },
       nullptr},
      {"FIFO at the state file's name",
       [&](const fs::path& d, const fs::path&) { fifo(d / "out.bin.rapt"); },
       "[WARN] ignoring out.bin.rapt: it is not a regular file\n"},
      {"symbolic link to a FIFO at the state file's name",
       [&](const fs::path& d, const fs::path& v) {
         fifo(v.parent_path() / "fifo");
         fs::create_symlink(v.parent_path() / "fifo", d / "out.bin.rapt");
       },
       "[WARN] ignoring out.bin.rapt: it is a symbolic link\n"},
      {"symbolic link to a file at the state file's name",
       [](const fs::path& d, const fs::path& v) { fs::create_symlink(v, d / "out.bin.rapt"); },
       "[WARN] ignoring out.bin.rapt: it is a symbolic link\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_.Path())) fs::remove_all(e.path());
    TempDir outside("rapt-outside");
    const fs::path victim = outside / "victim";
    testsupport::WriteFile(victim, precious);
    c.plant(dir_.Path(), victim);
    {
      testsupport::Subprocess p = Start(server);
      ASSERT_TRUE(p.WaitForStdout("[INFO] downloaded[", 20s)) << p.Stdout();
      p.Signal(SIGINT);
      auto r = p.Wait(5s);
      ASSERT_FALSE(r.TimedOut) << "no open may wait for a reader or a writer\n" << r.Stdout;
      EXPECT_EQ(r.ExitCode, 130) << r.Stdout;
      EXPECT_EQ(e2e::CountLines(r.Stdout, "[WARN] "), c.warning ? 1 : 0) << r.Stdout;
      if (c.warning) {
        EXPECT_NE(r.Stdout.find(c.warning), std::string::npos) << r.Stdout;
      }
      EXPECT_NE(r.Stdout.find("run the same command again to continue"), std::string::npos)
          << r.Stdout;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "out.bin.rapt")))
          << "the state was saved in a file of its own";
    }
    auto r = Run(server);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_NE(r.Stdout.find("resuming: "), std::string::npos) << r.Stdout;
    EXPECT_TRUE(Output() == body);
    EXPECT_EQ(Names(), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(testsupport::ReadFile(victim), precious) << "written through a link";
  }
}

// Once a save has failed, saving stops; the state file an earlier save left
// must not outlive the download it describes.
TEST_F(ResumeTest, AStateFileLeftByAFailedSaveIsRemovedAtTheEnd) {
  const std::string body = testsupport::RandomBytes(4 << 20, 37);
  FaultServer server(body, {.RateLimit = 1 << 20});
  testsupport::Subprocess p = Start(server);
  const fs::path state = dir_ / "out.bin.rapt";
  for (int i = 0; i < 400 && !fs::exists(state); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(state)) << p.Stdout();
  // A directory at the temporary name makes every later save fail. A save
  // may hold the name for a moment: try until the directory is made.
  const fs::path tmp = dir_ / "out.bin.rapt.tmp";
  int made = -1;
  for (int i = 0; i < 400 && made != 0; ++i) {
    made = ::mkdir(tmp.c_str(), 0755);
    if (made != 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(made, 0) << std::strerror(errno);
  auto r = p.Wait(60s);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(e2e::CountLines(r.Stdout, "[WARN] cannot keep the state file"), 1) << r.Stdout;
  EXPECT_TRUE(Output() == body);
  EXPECT_EQ(Names(), (std::vector<std::string>{"out.bin", "out.bin.rapt.tmp"}))
      << "the state file is gone; the directory is not ours to remove";
}

}  // namespace
