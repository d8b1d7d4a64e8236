#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FaultServer;
using testsupport::NginxServer;
using testsupport::RecordedRequest;
using testsupport::TempDir;
using namespace std::chrono_literals;

// A limited download is the same file, over HTTP/1.1 and over HTTP/2, where
// pausing a body works another way.
TEST(LimitRateTest, ALimitedDownloadIsWhole) {
  const std::string body = testsupport::RandomBytes(3 << 20, 31);
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    TempDir dir;
    NginxServer nginx({{"data.bin", body}}, {.Https = https});
    std::vector<std::pair<std::string, std::string>> env;
    if (https) env.emplace_back("SSL_CERT_FILE", nginx.CaFile().string());
    auto r = e2e::RunRapt(
        dir.Path(), {"-u", nginx.Url("/data.bin"), "-o", "out.bin", "-t", "3", "-limit-rate", "8M"},
        env, 120s);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << nginx.ErrorLog();
    EXPECT_EQ(testsupport::ReadFile(dir / "out.bin"), body);
  }
}

// A connection that brings the whole cap is left alone: a second one could
// not make the download sooner, and cutting its answer where another's lease
// began would cost what the server had queued past the cut. The others
// opened while the probe waited close unused. The cap is low enough that
// the loopback link beats it under the sanitizers too (a link slower than
// the cap is rightly helped by more connections).
TEST(LimitRateTest, ALinkFasterThanTheCapIsFetchedThroughOneConnection) {
  const std::string body = testsupport::RandomBytes(2 << 20, 33);
  TempDir dir;
  FaultServer server(body);
  const auto started = std::chrono::steady_clock::now();
  auto r = e2e::RunRapt(
      dir.Path(), {"-u", server.Url("/file"), "-o", "out.bin", "-t", "3", "-limit-rate", "1M"}, {},
      120s);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(testsupport::ReadFile(dir / "out.bin"), body);
  std::string requests;
  for (const RecordedRequest& req : server.Requests()) {
    requests += fmt::format(
        "#{} {} at {} ms, sent {}\n", req.Connection, req.Range.value_or("whole"),
        std::chrono::duration_cast<std::chrono::milliseconds>(req.Arrival - started).count(),
        req.BodyBytesSent);
  }
  EXPECT_EQ(server.Requests().size(), 1u) << "the probe alone\n" << requests << r.Stdout;
}

// At 2 KiB/s over two or three connections, each of which the server
// serves at 1 KiB/s (so one connection does not bring the cap and the others
// help), each lease would take many seconds to fill the writer's buffer: the
// bytes that arrived are written once they have waited a moment, or while a
// connection waits for its share, so the progress lines count them as they
// come. Two connections together never run the bucket dry, so theirs never
// wait for it. None of them is taken for stalled while it waits. A stop ends
// the connections at once, the state is saved, and the same download
// without the limit completes it.
TEST(LimitRateTest, ProgressShowsWhatArrivedAndAStopEndsTheWait) {
  const std::string body = testsupport::RandomBytes(2 << 20, 32);
  for (const char* connections : {"2", "3"}) {
    SCOPED_TRACE(std::string("-t ") + connections);
    TempDir dir;
    FaultServer server(body);
    server.SetOptions({.RateLimit = 1 << 10});
    const std::vector<std::string> args = {"-u", server.Url("/file"), "-o", "out.bin",
                                           "-t", connections};
    std::vector<std::string> limited = args;
    limited.insert(limited.end(), {"-limit-rate", "2K"});
    testsupport::Subprocess p(e2e::RaptOptions(dir.Path(), limited));
    // A progress line that counts some bytes.
    const std::regex counted(R"(\] downloaded\[[1-9][0-9.]*[KM]?B/)");
    EXPECT_TRUE(p.WaitForOutput(
        [&](std::string_view out, std::string_view) {
          return std::regex_search(out.begin(), out.end(), counted);
        },
        20s))
        << p.Stdout();
    // Long enough for a stall to be called, were a wait taken for one.
    std::this_thread::sleep_for(3s);
    p.Signal(SIGINT);
    auto stopped = p.Wait(20s);
    EXPECT_FALSE(stopped.TimedOut);
    EXPECT_EQ(stopped.ExitCode, 130) << stopped.Stdout;
    EXPECT_NE(stopped.Stdout.find("stopped by SIGINT"), std::string::npos) << stopped.Stdout;
    // A connection waiting for its share brings nothing for seconds while the
    // others bring bytes: it has not stalled.
    EXPECT_EQ(stopped.Stdout.find(" stalled ("), std::string::npos) << stopped.Stdout;
    EXPECT_TRUE(std::filesystem::exists(dir / "out.bin.rapt"));
    std::int64_t opened = 0;
    for (const auto& req : server.Requests()) opened = std::max(opened, req.Connection);
    EXPECT_GE(opened, 2) << "the others helped";

    server.SetOptions({});
    auto r = e2e::RunRapt(dir.Path(), args, {}, 120s);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_EQ(testsupport::ReadFile(dir / "out.bin"), body);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.bin.rapt"));
  }
}

}  // namespace
