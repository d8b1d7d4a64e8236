// Servers on which one plain stream (curl into a pipe) is the sound way to
// fetch a file: back ends behind a load balancer that serve the same bytes
// under other validators, a server that ignores Range, connections after
// the first that trickle. Whatever rapt tries in parallel, it costs about
// what that one stream costs: the right bytes, the file served about once,
// and no longer than its fastest connection alone would take.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FaultOptions;
using testsupport::FaultServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Where the file goes: a file (positional writes) or a pipe (in order).
struct Target {
  const char* name;
  bool pipe;
};
constexpr Target kTargets[] = {{"into a file", false}, {"into a pipe", true}};

// Runs rapt on url with extra arguments into dir's "got", through a pipe
// when target says so; its exit status is rapt's.
testsupport::SubprocessResult Fetch(const TempDir& dir, const std::string& url, Target target,
                                    std::vector<std::string> extra,
                                    std::chrono::milliseconds timeout = 120s) {
  std::vector<std::string> args = {"-u", url, "-o", target.pipe ? "-" : "got"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!target.pipe) return e2e::RunRapt(dir.Path(), args, {}, timeout);
  return testsupport::RunSubprocess(e2e::ThroughShell(
      dir.Path(), "\"$0\" \"$@\" | cat >got; exit \"${PIPESTATUS[0]}\"", args, timeout));
}

// The log of a run: standard output, or standard error while standard
// output carries the file.
std::string LogOf(const testsupport::SubprocessResult& r, Target target) {
  return target.pipe ? r.Stderr : r.Stdout;
}

// A progress line or the summary whose rate is below zero.
bool NegativeRate(const std::string& log) { return log.find(", -") != std::string::npos; }

// haproxy round robin over two nginx whose files have other modification
// times: the ranged requests that land on the other back end are answered
// with the whole file (If-Range fails). The probe's stream is one whole
// version; those answers add no byte and do not stop it, so the file comes
// whole, into a pipe too, served about once, at every -t: haproxy routes each
// request on its own, so at -t 2 the one ranged request meets the other back
// end, and at -t 3 and -t 4 both back ends answer ranged requests. What a
// refused answer or a walk that ends has in flight (the socket buffers on
// both sides of haproxy, a few MB on loopback, more while a slow build reads
// slowly) is served all the same; the file is large enough for that to stay
// under the bound even when three first requests meet the other back end.
TEST(OneStreamTest, BackEndsOfOtherValidatorsCostOneStream) {
  const std::string body = testsupport::RandomBytes(256 << 20, 71);
  for (Target target : kTargets) {
    for (const char* threads : {"2", "3", "4"}) {
      SCOPED_TRACE(std::string(target.name) + ", -t " + threads);
      TempDir dir;
      testsupport::BalancedNginx balancer({{"file", body}});
      auto r = Fetch(dir, balancer.Url("/file"), target, {"-t", threads});
      const std::string log = LogOf(r, target);
      ASSERT_FALSE(r.TimedOut) << log;
      EXPECT_EQ(r.ExitCode, 0) << log;
      EXPECT_TRUE(testsupport::ReadFile(dir / "got") == body);
      const std::int64_t served = balancer.BodyBytesSent();
      EXPECT_LE(static_cast<double>(served), 1.15 * static_cast<double>(body.size()))
          << served << " bytes served\n"
          << log;
      EXPECT_FALSE(NegativeRate(log)) << log;
      EXPECT_NE(log.find("],[" + std::to_string(body.size()) + "]\n"), std::string::npos) << log;
    }
  }
}

// A file that really changed under an output written in order: the probe's
// stream broke after its first bytes went to the pipe, and every answer since
// is of the new version. A few in a row show the change, the run ends with
// status 1 rather than mixing versions, and the summary counts the bytes that
// went out.
TEST(OneStreamTest, AFileThatChangedUnderAPipeEndsTheRunAndTheSummaryCountsWhatWentOut) {
  const std::string body = testsupport::RandomBytes(8 << 20, 74);
  TempDir dir;
  FaultServer server(body, {.DropAfterBytes = 1 << 20,
                            .ETag = "\"old\"",
                            .ReplaceAfterBytes = 1 << 20,
                            .ReplacementBody = testsupport::Inverted(body),
                            .ReplacementETag = "\"new\""});
  const Target pipe{"into a pipe", true};
  auto r = Fetch(dir, server.Url("/file"), pipe, {"-t", "2"}, 60s);
  ASSERT_FALSE(r.TimedOut) << r.Stderr;
  EXPECT_EQ(r.ExitCode, 1) << r.Stderr;
  EXPECT_EQ(e2e::CountLines(r.Stderr, "which cannot take them back"), 1) << r.Stderr;
  const std::string got = testsupport::ReadFile(dir / "got");
  EXPECT_GT(got.size(), 0u);
  EXPECT_TRUE(got == body.substr(0, got.size())) << "nothing of the new version";
  EXPECT_NE(r.Stderr.find("],[" + std::to_string(got.size()) + "]\n"), std::string::npos)
      << r.Stderr;
}

// A server that answers every ranged request with the whole file: once a
// ranged answer shows it, the probe's body is the stream to the end, no
// ranged request follows, and no byte is fetched twice beyond what the
// refused answers had in flight.
TEST(OneStreamTest, AServerThatIgnoresRangeServesTheFileOnce) {
  const std::string body = testsupport::RandomBytes(24 << 20, 72);
  for (Target target : kTargets) {
    SCOPED_TRACE(target.name);
    TempDir dir;
    // Throttled, so the other connections ask before the probe is done.
    FaultServer server(body, {.IgnoreRange = true, .RateLimit = 8 << 20});
    auto r = Fetch(dir, server.Url("/file"), target, {"-t", "3"});
    const std::string log = LogOf(r, target);
    ASSERT_FALSE(r.TimedOut) << log;
    EXPECT_EQ(r.ExitCode, 0) << log;
    EXPECT_TRUE(testsupport::ReadFile(dir / "got") == body);
    EXPECT_LE(static_cast<double>(server.BodyBytesSent()), 1.05 * static_cast<double>(body.size()))
        << server.BodyBytesSent() << " bytes served\n"
        << log;
    const auto requests = server.Requests();
    EXPECT_EQ(requests.size(), e2e::RangeCount(3)) << "the probe and one refused range each";
  }
}

// Every connection but the probe's trickles (1 KiB/s): the probe's stream
// takes over the untouched part of each neighbour's share instead of ending
// where it begins, so the run takes about as long as the probe's connection
// alone, not as long as the trickles (hours); the bound only tells a run
// that ends from one that does not.
TEST(OneStreamTest, NeighboursThatTrickleDoNotHoldTheStreamBack) {
  const std::string body = testsupport::RandomBytes(16 << 20, 73);
  for (Target target : kTargets) {
    SCOPED_TRACE(target.name);
    TempDir dir;
    FaultServer server(body, {.RateLimit = 16 << 20, .LaterConnectionRate = 1 << 10});
    auto r = Fetch(dir, server.Url("/file"), target, {"-t", "4"}, 40s);
    const std::string log = LogOf(r, target);
    ASSERT_FALSE(r.TimedOut) << log;
    EXPECT_EQ(r.ExitCode, 0) << log;
    EXPECT_TRUE(testsupport::ReadFile(dir / "got") == body);
  }
}

}  // namespace
