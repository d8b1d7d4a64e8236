// One file from several sources (-mirror): each checked against the answer
// that told the file before it brings a byte, the faster one taking more,
// one that fails dropped with the rest coming from the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::DigestField;
using testsupport::FaultOptions;
using testsupport::FaultServer;
using testsupport::RecordedRequest;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Bytes a server sent of ranged answers other than the one-byte check.
std::int64_t rangedBytes(const FaultServer& server) {
  std::int64_t n = 0;
  for (const auto& req : server.Requests()) {
    if (req.Range && *req.Range != "bytes=0-0") n += req.BodyBytesSent;
  }
  return n;
}

// The summary's "sources", from the run's JSON lines.
nlohmann::json sourcesOf(const std::string& out) {
  std::size_t at = out.rfind("\"event\":\"summary\"");
  if (at == std::string::npos) return nullptr;
  const std::size_t begin = out.rfind('\n', at) + 1;
  return nlohmann::json::parse(out.substr(begin, out.find('\n', at) - begin))["columns"]["sources"];
}

// Into a file and into a pipe: the copy is whole, both sources are used, the
// faster (per connection) brings the most, and the summary names what each
// brought.
TEST(MirrorsTest, TwoSourcesShareTheFileByTheirSpeed) {
  const std::string body = testsupport::RandomBytes(12 << 20, 81);
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "into a pipe" : "into a file");
    TempDir dir;
    FaultServer slow(body, {.RateLimit = 1 << 20, .ETag = "\"v1\""});
    FaultServer fast(body, {.RateLimit = 6 << 20, .ETag = "\"v1\""});
    std::vector<std::string> args = {
        "-u", slow.Url("/file"), "-mirror", fast.Url("/file"), "-t", "2", "-json"};
    testsupport::SubprocessResult r;
    std::string log;
    if (pipe) {
      args.insert(args.end(), {"-o", "-"});
      r = testsupport::RunSubprocess(e2e::ThroughShell(
          dir.Path(), "\"$0\" \"$@\" | cat >got; exit \"${PIPESTATUS[0]}\"", args, 120s));
      log = r.Stderr;
    } else {
      args.insert(args.end(), {"-o", "got"});
      r = e2e::RunRapt(dir.Path(), args, {}, 120s);
      log = r.Stdout;
    }
    ASSERT_EQ(r.ExitCode, 0) << log;
    EXPECT_TRUE(testsupport::ReadFile(dir / "got") == body);
    EXPECT_NE(log.find("serves the same file (the same length and ETag \\\"v1\\\")"),
              std::string::npos)
        << log;
    EXPECT_GT(rangedBytes(fast), static_cast<std::int64_t>(body.size()) / 2) << log;
    const nlohmann::json sources = sourcesOf(log);
    ASSERT_TRUE(sources.is_array()) << log;
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0]["url"], slow.Url("/file"));
    EXPECT_EQ(sources[1]["url"], fast.Url("/file"));
    EXPECT_EQ(sources[0]["bytes"].get<std::int64_t>() + sources[1]["bytes"].get<std::int64_t>(),
              static_cast<std::int64_t>(body.size()));
    EXPECT_TRUE(sources[1]["dropped"].is_null());
    // Every connection moves to the faster source within a look or two,
    // the probe's own body too: at a sixth of the speed, the slow source
    // brings little.
    EXPECT_LT(sources[0]["bytes"].get<std::int64_t>(), static_cast<std::int64_t>(body.size()) / 12)
        << log;
  }
}

// A mirror that serves another file of the same length, under another
// digest, or one of another length, never brings a byte: it is dropped at
// its check, with one line saying why, and the file comes from -u alone.
TEST(MirrorsTest, AMirrorOfAnotherFileNeverBringsAByte) {
  const std::string body = testsupport::RandomBytes(4 << 20, 82);
  struct Case {
    const char* name;
    std::string mirrorBody;
    FaultOptions mirror;
    const char* why;
  };
  const Case cases[] = {
      {"another digest",
       testsupport::Inverted(body),
       {.ReprDigest = DigestField::kRight},
       "its sha256 digest differs"},
      {"another length", body.substr(1), {}, "it declares 4194303 bytes, not 4194304"},
      {"ranges ignored", body, {.IgnoreRange = true}, "it ignores ranges"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultServer origin(body, {.RateLimit = 2 << 20, .ReprDigest = DigestField::kRight});
    FaultServer mirror(c.mirrorBody, c.mirror);
    auto r = e2e::RunRapt(
        dir.Path(),
        {"-u", origin.Url("/file"), "-mirror", mirror.Url("/file"), "-o", "got", "-t", "2"}, {},
        120s);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_TRUE(testsupport::ReadFile(dir / "got") == body);
    EXPECT_NE(r.Stdout.find("source 2 " + mirror.Url("/file") + " is not used: " + c.why),
              std::string::npos)
        << r.Stdout;
    for (const auto& req : mirror.Requests()) {
      EXPECT_EQ(req.Range.value_or(""), "bytes=0-0") << "the check, and nothing else";
    }
  }
}

// A source that starts answering 404 half-way through is dropped; its lease
// goes back to the table and the others bring the rest; the summary names
// the source that was dropped and why. When -u itself answers 404 from the
// start, the mirror tells the file instead.
TEST(MirrorsTest, ASourceThatFailsIsDroppedAndTheOthersBringTheRest) {
  const std::string body = testsupport::RandomBytes(8 << 20, 83);
  {
    TempDir dir;
    // The mirror's answers end after 512 KiB each, so it is asked again and
    // again: once it answers 404, it is dropped.
    FaultServer origin(body, {.RateLimit = 1 << 20, .ETag = "\"v1\""});
    FaultServer mirror(body,
                       {.DropAfterBytes = 512 << 10, .RateLimit = 2 << 20, .ETag = "\"v1\""});
    testsupport::Subprocess p(
        e2e::RaptOptions(dir.Path(),
                         {"-u", origin.Url("/file"), "-mirror", mirror.Url("/file"), "-o", "got",
                          "-t", "2", "-json"},
                         {}, 120s));
    ASSERT_TRUE(p.WaitForStdout("\"event\":\"progress\"", 30s)) << p.Stdout();
    FaultOptions gone = mirror.Options();
    gone.Status = 404;
    mirror.SetOptions(gone);
    auto r = p.Wait(120s);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_TRUE(testsupport::ReadFile(dir / "got") == body);
    const nlohmann::json sources = sourcesOf(r.Stdout);
    ASSERT_TRUE(sources.is_array()) << r.Stdout;
    EXPECT_TRUE(sources[0]["dropped"].is_null());
    EXPECT_FALSE(sources[1]["dropped"].is_null()) << r.Stdout;
  }
  {
    // A source's bad moment (a 502 now and then) rests what it was asked
    // for, as without mirrors; it is not dropped for it.
    TempDir dir;
    FaultServer origin(body, {.RateLimit = 1 << 20, .ETag = "\"v1\""});
    FaultServer mirror(body,
                       {.DropAfterBytes = 512 << 10, .RateLimit = 2 << 20, .ETag = "\"v1\""});
    testsupport::Subprocess p(
        e2e::RaptOptions(dir.Path(),
                         {"-u", origin.Url("/file"), "-mirror", mirror.Url("/file"), "-o", "got",
                          "-t", "2", "-json"},
                         {}, 120s));
    ASSERT_TRUE(p.WaitForStdout("\"event\":\"progress\"", 30s)) << p.Stdout();
    const FaultOptions good = mirror.Options();
    FaultOptions bad = good;
    bad.Status = 502;
    mirror.SetOptions(bad);
    const auto saw502 = [&] {
      for (const RecordedRequest& req : mirror.Requests()) {
        if (req.Status == 502) return true;
      }
      return false;
    };
    for (int i = 0; i < 200 && !saw502(); ++i) std::this_thread::sleep_for(50ms);
    mirror.SetOptions(good);
    auto r = p.Wait(120s);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_TRUE(saw502()) << r.Stdout;
    EXPECT_TRUE(testsupport::ReadFile(dir / "got") == body);
    const nlohmann::json sources = sourcesOf(r.Stdout);
    ASSERT_TRUE(sources.is_array()) << r.Stdout;
    EXPECT_TRUE(sources[1]["dropped"].is_null()) << r.Stdout;
  }
  {
    TempDir dir;
    FaultServer origin(body, {.Status = 404});
    FaultServer mirror(body, {.ETag = "\"v1\""});
    auto r = e2e::RunRapt(
        dir.Path(),
        {"-u", origin.Url("/file"), "-mirror", mirror.Url("/file"), "-o", "got", "-t", "2"}, {},
        120s);
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_TRUE(testsupport::ReadFile(dir / "got") == body);
    EXPECT_NE(r.Stdout.find("source 1 " + origin.Url("/file") + " is not used: HTTP 404"),
              std::string::npos)
        << r.Stdout;
  }
  {
    // Every source has failed: the run ends, with the status of a run that
    // gave up.
    TempDir dir;
    FaultServer origin(body, {.Status = 404});
    FaultServer mirror(body, {.Status = 410});
    auto r = e2e::RunRapt(dir.Path(),
                          {"-u", origin.Url("/file"), "-mirror", mirror.Url("/file"), "-o", "got"},
                          {}, 120s);
    EXPECT_EQ(r.ExitCode, 5) << r.Stdout;
    EXPECT_NE(r.Stdout.find("no source of the file is left to ask"), std::string::npos) << r.Stdout;
  }
}

// With -max-connections, a refusal is the refusing source's: -u, three
// times faster a connection than the mirror, serves two answers at once and
// answers 503 to any more. Its ceiling comes down to the two that work,
// said once; the run's own ceiling stays, and the growth goes on at the
// mirror. Neither connections asking -u again and again (a storm of 503s)
// nor answers of the mirror cut short for a faster source with no room.
TEST(MirrorsTest, ARefusalLowersOnlyThatSourcesCeiling) {
  const std::string body = testsupport::RandomBytes(24 << 20, 85);
  TempDir dir;
  FaultServer refusing(body, {.MaxAnswersAtOnce = 2, .RateLimit = 3 << 20, .ETag = "\"v1\""});
  FaultServer other(body, {.RateLimit = 1 << 20, .ETag = "\"v1\""});
  auto r = e2e::RunRapt(dir.Path(),
                        {"-u", refusing.Url("/file"), "-mirror", other.Url("/file"), "-o", "got",
                         "-t", "2", "-max-connections", "8", "-json"},
                        {}, 120s);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_TRUE(testsupport::ReadFile(dir / "got") == body);

  EXPECT_EQ(e2e::CountLines(r.Stdout, "\"message\":\"source 1 " + refusing.Url("/file") +
                                          ": refused: HTTP 503 Service Unavailable; at most "),
            1)
      << r.Stdout;
  EXPECT_EQ(e2e::CountLines(r.Stdout, "\"message\":\"refused: "), 0) << r.Stdout;
  EXPECT_EQ(e2e::CountLines(r.Stdout, "connections from now on\""), 0) << r.Stdout;

  int refusals = 0;
  for (const auto& req : refusing.Requests()) refusals += req.Status == 503 ? 1 : 0;
  EXPECT_GE(refusals, 1);
  EXPECT_LE(refusals, 8) << "a refused source is not asked over and over";
  // The growth went on at the mirror: beyond its check's connection, more
  // connections than -u ever served at once asked it for ranges.
  std::set<std::int64_t> ranged;
  for (const auto& req : other.Requests()) {
    if (req.Range && *req.Range != "bytes=0-0" && req.Status == 206) ranged.insert(req.Connection);
  }
  EXPECT_GE(ranged.size(), 3u) << r.Stdout;

  const nlohmann::json sources = sourcesOf(r.Stdout);
  ASSERT_TRUE(sources.is_array()) << r.Stdout;
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_GT(sources[0]["bytes"].get<std::int64_t>(), 0);
  EXPECT_GT(sources[1]["bytes"].get<std::int64_t>(), 0);
  EXPECT_EQ(sources[0]["bytes"].get<std::int64_t>() + sources[1]["bytes"].get<std::int64_t>(),
            static_cast<std::int64_t>(body.size()));
  EXPECT_TRUE(sources[0]["dropped"].is_null()) << r.Stdout;
  EXPECT_TRUE(sources[1]["dropped"].is_null()) << r.Stdout;
}

// A credential the user gave for -u goes to a mirror only when it is of the
// same origin; a mirror elsewhere is another party.
TEST(MirrorsTest, CredentialsGoOnlyToTheirOwnOrigin) {
  const std::string body = testsupport::RandomBytes(4 << 20, 84);
  TempDir dir;
  FaultServer origin(body, {.RateLimit = 2 << 20, .ETag = "\"v1\""});
  FaultServer mirror(body, {.ETag = "\"v1\""});
  auto r = e2e::RunRapt(dir.Path(),
                        {"-u", origin.Url("/file"), "-mirror", mirror.Url("/file"), "-o", "got",
                         "-header", "Authorization: Bearer s3cret", "-header", "X-Trace: 7"},
                        {}, 120s);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_TRUE(testsupport::ReadFile(dir / "got") == body);
  ASSERT_FALSE(mirror.Requests().empty());
  for (const auto& req : mirror.Requests()) {
    bool trace = false;
    for (const auto& [name, value] : req.Headers) {
      EXPECT_NE(name, "Authorization") << value;
      trace = trace || name == "X-Trace";
    }
    EXPECT_TRUE(trace) << "other headers go to every source";
  }
}

}  // namespace
