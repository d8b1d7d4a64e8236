#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::FaultServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Every status rapt ends with, one row each; a status rapt gains gets its
// row here, next to the table in the README and the manual page.
TEST(ExitStatusTest, OneRunPerStatus) {
  struct Row {
    const char* name;
    std::vector<std::string> args;  // "{url}" stands for the file's URL, "{missing}" for a 404
    int status;
    // What standard output or error says of it.
    std::string says;
    std::string config = "";  // ./config.json, when not empty
    int signal = 0;           // sent once a progress line is out
    // When set, standard output goes into this command through a pipe.
    std::string pipeTo = "";
  };
  const Row rows[] = {
      {"every byte is in", {"-u", "{url}", "-o", "out.bin"}, 0, "100.00%"},
      {"help", {"-h"}, 0, "Usage of "},
      {"an output that cannot be opened",
       {"-u", "{url}", "-o", "missing/out.bin"},
       1,
       "[ERRO] download failed,"},
      {"a configuration file that does not decode",
       {"-u", "{url}"},
       1,
       "配置出错,",
       R"({"logRolling": "yes"})"},
      {"a log file that cannot be created",
       {"-u", "{url}"},
       1,
       "创建日志目录失败,",
       R"({"logFile": "config.json/logs/rapt.log"})"},
      {"an unknown option", {"-x"}, 2, "flag provided but not defined: -x"},
      {"a header rapt sets itself",
       {"-u", "{url}", "-header", "Range: bytes=0-"},
       2,
       "header \"Range\" is set by rapt itself"},
      {"a rate that does not parse", {"-limit-rate", "fast"}, 2, "for flag -limit-rate"},
      {"the reader of standard output goes away",
       {"-u", "{url}", "-o", "-"},
       3,
       "the reader of standard output went away after ",
       "",
       0,
       "head -c 100"},
      {"a server that keeps failing, with -tries",
       {"-u", "{missing}", "-o", "out.bin", "-tries", "2"},
       5,
       "[ERRO] gave up after 2 attempts in a row that brought no byte: HTTP 404 Not Found"},
      {"a checksum that does not match",
       {"-u", "{url}", "-o", "out.bin", "-checksum", "sha256:" + std::string(64, '0')},
       4,
       "-checksum sha256 mismatch: expected "},
      {"SIGHUP", {"-u", "{url}", "-o", "out.bin"}, 129, "stopped by SIGHUP", "", SIGHUP},
      {"SIGINT", {"-u", "{url}", "-o", "out.bin"}, 130, "stopped by SIGINT", "", SIGINT},
      {"SIGTERM", {"-u", "{url}", "-o", "out.bin"}, 143, "stopped by SIGTERM", "", SIGTERM},
  };
  const std::string body = testsupport::RandomBytes(2 << 20, 51);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Slow enough that a signal comes before the last byte.
    FaultServer server(body, {.RateLimit = row.signal != 0 || !row.pipeTo.empty() ? 128 << 10 : 0});
    if (!row.config.empty()) testsupport::WriteFile(dir / "config.json", row.config);
    std::vector<std::string> args = row.args;
    for (std::string& arg : args) {
      if (arg == "{url}") arg = server.Url("/file");
      if (arg == "{missing}") arg = server.Url("/missing");
    }
    testsupport::Subprocess p(row.pipeTo.empty()
                                  ? e2e::RaptOptions(dir.Path(), args)
                                  : e2e::ThroughShell(dir.Path(),
                                                      "\"$0\" \"$@\" | " + row.pipeTo +
                                                          " >/dev/null; exit ${PIPESTATUS[0]}",
                                                      args));
    if (row.signal != 0) {
      EXPECT_TRUE(p.WaitForStdout("] downloaded[", 30s)) << p.Stdout();
      p.Signal(row.signal);
    }
    const auto r = p.Wait(60s);
    EXPECT_TRUE(r.Exited);
    EXPECT_EQ(r.ExitCode, row.status) << r.Stdout << r.Stderr;
    EXPECT_NE((r.Stdout + r.Stderr).find(row.says), std::string::npos) << r.Stdout << r.Stderr;
  }
}

}  // namespace
