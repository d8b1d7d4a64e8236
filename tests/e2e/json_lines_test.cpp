#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using testsupport::FaultOptions;
using testsupport::FaultServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Every line of standard output, each read as JSON.
std::vector<json> jsonLines(const std::string& out) {
  std::vector<json> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t eol = out.find('\n', pos);
    const std::string line = out.substr(pos, eol - pos);
    EXPECT_TRUE(json::accept(line)) << line;
    if (json::accept(line)) lines.push_back(json::parse(line));
    pos = eol == std::string::npos ? out.size() : eol + 1;
  }
  return lines;
}

// With -json every line is one JSON object: the banner, the logging
// library's records, the progress lines and the summary with its figures.
TEST(JsonLinesTest, EveryLineIsAnObjectAndTheSummaryHoldsTheRunsFigures) {
  const std::string body = testsupport::RandomBytes(3 << 20, 41);
  struct Case {
    const char* name;
    FaultOptions server;
    std::vector<std::string> args;
    bool retried;  // requests failed and were made again
    bool stop;     // stopped with SIGTERM once a progress line is out
    int status;
  };
  const Case cases[] = {
      // Limited, so that the run lasts more than a second and logs progress.
      {"a download", {}, {"-limit-rate", "2M"}, false, false, 0},
      {"connections that break", {.DropAfterBytes = 400'000, .DropLimit = 3}, {}, true, false, 0},
      {"a stopped download", {.RateLimit = 256 << 10}, {}, false, true, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultServer server(body, c.server);
    std::string url = server.Url("/file");
    url.insert(url.find("//") + 2, "user:secret@");
    std::vector<std::string> args = {"-json", "-u", url, "-o", "out.bin", "-t", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testsupport::Subprocess p(e2e::RaptOptions(dir.Path(), args));
    if (c.stop) {
      EXPECT_TRUE(p.WaitForStdout("\"event\":\"progress\"", 30s)) << p.Stdout();
      p.Signal(SIGTERM);
    }
    const auto r = p.Wait(120s);
    ASSERT_EQ(r.ExitCode, c.status) << r.Stdout;

    const std::vector<json> lines = jsonLines(r.Stdout);
    ASSERT_GE(lines.size(), 2u) << r.Stdout;
    EXPECT_EQ(lines.front(), json({{"program", "rapt"}, {"version", "v1.0.2"}}));
    int progress = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const json& line = lines[i];
      SCOPED_TRACE(line.dump());
      ASSERT_TRUE(line.is_object());
      EXPECT_TRUE(line["timestamp"].is_number_integer());
      EXPECT_TRUE(line["level"].is_string());
      EXPECT_TRUE(line["message"].is_string());
      if (line.contains("columns") && line["columns"]["event"] == "progress") {
        ++progress;
        const json& columns = line["columns"];
        EXPECT_EQ(columns["length"], body.size());
        EXPECT_LE(columns["total"].get<std::int64_t>(), static_cast<std::int64_t>(body.size()));
        EXPECT_TRUE(columns["percent"].is_number());
        EXPECT_TRUE(columns["rate"].is_number_integer());
        EXPECT_GE(columns["connections"].get<std::int64_t>(), 0);
        EXPECT_LE(columns["connections"].get<std::size_t>(), e2e::RangeCount(3));
        EXPECT_EQ(line["message"].get<std::string>().rfind("downloaded[", 0), 0u);
      }
    }
    if (!c.retried) {
      EXPECT_GE(progress, 1);
    }

    const json& last = lines.back();
    ASSERT_TRUE(last.contains("columns")) << last.dump();
    const json& s = last["columns"];
    EXPECT_EQ(s["event"], "summary");
    EXPECT_EQ(s["url"], "http://user:***@127.0.0.1:" + std::to_string(server.Port()) + "/file");
    EXPECT_EQ(s["output"], "out.bin");
    EXPECT_EQ(s["length"], body.size());
    EXPECT_EQ(s["exitStatus"], c.status);
    EXPECT_EQ(s["httpVersion"], "1.1");
    EXPECT_GT(s["seconds"].get<double>(), 0);
    EXPECT_GE(s["firstByteSeconds"].get<double>(), 0);
    EXPECT_LE(s["firstByteSeconds"].get<double>(), s["seconds"].get<double>());
    EXPECT_TRUE(s["rate"].is_number_integer());
    const auto requests = s["requests"].get<std::int64_t>();
    EXPECT_EQ(requests, static_cast<std::int64_t>(server.Requests().size()));
    // The most connections at once, and every one made, replacements too.
    EXPECT_EQ(s["connections"], e2e::RangeCount(3));
    EXPECT_EQ(s["connectionsOpened"], server.ConnectionCount());
    if (c.retried) {
      EXPECT_GE(s["retried"].get<std::int64_t>(), 1);
    } else {
      EXPECT_EQ(s["retried"], 0);
    }
    const auto total = s["total"].get<std::int64_t>();
    EXPECT_EQ(s["fetched"], total);
    if (c.status == 0) {
      EXPECT_EQ(total, static_cast<std::int64_t>(body.size()));
      // The text of the summary, as without -json.
      const std::string message = last["message"];
      EXPECT_EQ(message.rfind("downloaded[3.00MB/3.00MB, 100.00%, ", 0), 0u) << message;
      EXPECT_EQ(message.substr(message.size() - 10), ",[3145728]") << message;
    } else {
      EXPECT_LT(total, static_cast<std::int64_t>(body.size()));
    }
    EXPECT_EQ(r.Stdout.find("secret"), std::string::npos);
  }
}

}  // namespace
