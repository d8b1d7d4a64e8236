// Outputs written in order: standard output ("-" or a name of it), a pipe,
// a FIFO. The file arrives whole and in order, the log goes elsewhere, a
// slow reader holds the download back, and a reader that goes away ends it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "util/core/file.h"

namespace {

using testsupport::BodyFraming;
using testsupport::FaultOptions;
using testsupport::FaultServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

constexpr const char* kBanner = "[rapt] [ver:v1.0.2]\n";

TEST(StreamTest, StandardOutputCarriesTheFileAndTheLogGoesToStandardError) {
  struct Case {
    const char* name;
    FaultOptions server;
    std::vector<std::string> args;
    std::size_t want;  // the bytes of the body standard output must carry
  };
  const std::string body = testsupport::RandomBytes((6 << 20) + 777, 5);
  const Case cases[] = {
      {"-o -", {}, {"-o", "-", "-t", "3"}, body.size()},
      {"a name of standard output, a pipe", {}, {"-o", "/dev/stdout"}, body.size()},
      {"a cap", {}, {"-o", "-", "-m", "1000"}, 1000},
      {"unknown length, through one connection",
       {.Framing = BodyFraming::kChunked},
       {"-o", "-"},
       body.size()},
      {"uneven links, the first slow",
       {.SlowConnectionRate = 1 << 20, .FastConnectionRate = 64 << 20},
       {"-o", "-", "-t", "2"},
       body.size()},
      {"broken connections",
       {.DropProbability = 0.5, .Seed = 3, .DropLimit = 12},
       {"-o", "-", "-t", "3"},
       body.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultServer server(body, c.server);
    std::vector<std::string> args = {"-u", server.Url("/file")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = e2e::RunRapt(dir.Path(), args, {}, 120s);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_TRUE(r.Stdout == body.substr(0, c.want)) << "standard output differs from the body";
    EXPECT_EQ(r.Stderr.rfind(kBanner, 0), 0u) << r.Stderr;
    EXPECT_NE(r.Stderr.find("],[" + std::to_string(c.want) + "]\n"), std::string::npos) << r.Stderr;
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "no state file, nothing beside";
  }
}

TEST(StreamTest, AReaderThatGoesAwayEndsTheRunAtOnce) {
  TempDir dir;
  const std::string body = testsupport::RandomBytes(32 << 20, 6);
  // Slow enough that the download is far from its end when the reader goes.
  FaultServer server(body, {.RateLimit = 4 << 20});
  auto r = testsupport::RunSubprocess(e2e::ThroughShell(
      dir.Path(), "\"$0\" \"$@\" | head -c 100 >got; echo \"${PIPESTATUS[0]}\" >status",
      {"-u", server.Url("/file"), "-o", "-", "-t", "2"}));
  ASSERT_TRUE(r.Exited);
  EXPECT_EQ(testsupport::ReadFile(dir / "status"), "3\n") << r.Stderr;
  EXPECT_EQ(testsupport::ReadFile(dir / "got"), body.substr(0, 100));
  EXPECT_EQ(e2e::CountLines(r.Stderr, "the reader of standard output went away after "), 1)
      << r.Stderr;
  EXPECT_EQ(e2e::CountLines(r.Stderr, "[ERRO]"), 1) << "no retry, nothing else:\n" << r.Stderr;
  EXPECT_LE(server.Requests().size(), 3u) << "a probe and a connection or two, no retries";
}

TEST(StreamTest, AFifoIsWrittenInOrderAndKeepsNoState) {
  TempDir dir;
  const std::string body = testsupport::RandomBytes((3 << 20) + 5, 8);
  FaultServer server(body);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The reader comes a little after rapt, which waits for it.
  auto r = testsupport::RunSubprocess(e2e::ThroughShell(
      dir.Path(), "{ sleep 0.3; cat fifo >copy; } & \"$0\" \"$@\"; s=$?; wait; exit $s",
      {"-u", server.Url("/file"), "-o", "fifo", "-t", "3"}));
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_TRUE(testsupport::ReadFile(dir / "copy") == body);
  EXPECT_NE(r.Stdout.find("],[" + std::to_string(body.size()) + "]\n"), std::string::npos)
      << "the log stays on standard output:\n"
      << r.Stdout;
  EXPECT_FALSE(std::filesystem::exists(dir / "fifo.rapt"));
}

TEST(StreamTest, ASlowReaderHoldsTheDownloadBack) {
  if (e2e::RangeCount(2) < 2) GTEST_SKIP() << "needs two processors for two connections";
  TempDir dir;
  const std::string body = testsupport::RandomBytes(128 << 20, 9);
  FaultServer server(body);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int fd = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  core::File fifo(fd, "fifo");
  testsupport::Subprocess rapt(
      e2e::RaptOptions(dir.Path(), {"-u", server.Url("/file"), "-o", "fifo", "-t", "2"}));

  std::string got;
  auto readUpTo = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      static char buf[1 << 16];
      const ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
      if (k > 0) got.append(buf, static_cast<std::size_t>(k));
      if (k == 0 && !rapt.Running()) break;
    }
  };
  readUpTo(4 << 20);
  ASSERT_EQ(got.size(), std::size_t{4} << 20) << rapt.Stdout();
  // The reader pauses: once the server sends no more, rapt holds its window
  // (8 MiB a connection) past what the reader took, and the kernel buffers
  // some more on the way (the sockets, the FIFO): far less than the file.
  std::int64_t sent = -1;
  for (int i = 0; i < 100 && server.BodyBytesSent() != sent; ++i) {
    sent = server.BodyBytesSent();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_LT(sent, static_cast<std::int64_t>(body.size()) / 2) << "the download waits";
  readUpTo(body.size() + 1);
  auto r = rapt.Wait(60s);
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_TRUE(got == body) << "got " << got.size() << " bytes";
}

TEST(StreamTest, TheFileOnStandardOutputAndTheLogOnStandardErrorMayNotMeet) {
  TempDir dir;
  FaultServer server("hello");
  auto r = testsupport::RunSubprocess(
      e2e::ThroughShell(dir.Path(), "\"$0\" \"$@\" 2>&1", {"-u", server.Url("/file"), "-o", "-"}));
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Stdout.find("[ERRO] download failed,output \"-\" is standard error, where the log "
                          "lines go\n"),
            std::string::npos)
      << r.Stdout;
  EXPECT_TRUE(server.Requests().empty());
}

TEST(StreamTest, AFileThatChangesAfterBytesWentOutEndsTheRun) {
  TempDir dir;
  const std::string body = testsupport::RandomBytes(4 << 20, 10);
  // Every answer breaks after 1 MiB, so passes repeat; the file is replaced
  // after the first 1.5 MiB went out.
  FaultServer server(body, {.DropAfterBytes = 1 << 20,
                            .ETag = "\"v1\"",
                            .ReplaceAfterBytes = 3 << 19,
                            .ReplacementBody = testsupport::Inverted(body),
                            .ReplacementETag = "\"v2\""});
  auto r = e2e::RunRapt(dir.Path(), {"-u", server.Url("/file"), "-o", "-", "-t", "2"});
  EXPECT_EQ(r.ExitCode, 1) << r.Stderr;
  EXPECT_NE(r.Stderr.find("[ERRO] download failed,the file changed on the server after "),
            std::string::npos)
      << r.Stderr;
  EXPECT_EQ(r.Stdout, body.substr(0, r.Stdout.size())) << "only bytes of the first version";
}

}  // namespace
