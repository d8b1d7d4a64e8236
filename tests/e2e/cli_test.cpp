#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

constexpr const char* kBanner = "[rapt] [ver:v1.0.2]\n";
constexpr const char* kUsage =
    "  -checksum string\n"
    "    \tcheck the file's checksum, ALGO:HEX (md5, sha1, sha256, sha512)\n"
    "  -header string\n"
    "    \trequest header \"Name: value\" sent with every request; may be repeated\n"
    "  -json\n"
    "    \twrite each log line as one JSON object\n"
    "  -limit-rate rate\n"
    "    \tcap the whole download at this many bytes per second; K, M, G for powers of 1024\n"
    "  -m int\n"
    "    \tmax download bytes\n"
    "  -max-connections int\n"
    "    \tthe most connections a download may grow to while more bring more, not capped by the "
    "processors (0: no growth)\n"
    "  -mirror url\n"
    "    \tanother http[s] URL of the same file, asked for ranges beside -u; may be repeated\n"
    "  -o string\n"
    "    \tsave to filename (default \"/dev/null\")\n"
    "  -s int\n"
    "    \tdownload bytes at\n"
    "  -stall int\n"
    "    \tseconds without a byte before a connection is dropped (default 60)\n"
    "  -t int\n"
    "    \tdownload thread number (default 3)\n"
    "  -tries int\n"
    "    \tgive up after this many attempts in a row that bring no byte (0: never)\n"
    "  -u string\n"
    "    \thttp[s] link url\n";

TEST(Cli, HelpPrintsBannerThenUsageAndExitsZero) {
  TempDir dir;
  for (const char* arg : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(arg);
    auto r = e2e::RunRapt(dir.Path(), {arg});
    EXPECT_TRUE(r.Exited);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Stdout, kBanner);
    EXPECT_EQ(r.Stderr, std::string("Usage of ") + RAPT_BINARY + ":\n" + kUsage);
  }
}

TEST(Cli, BadOptionsPrintOneLineThenUsageAndExitTwo) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-u"}, "flag needs an argument: -u"},
      {{"-t", "many"}, "invalid value \"many\" for flag -t: parse error"},
      {{"-t", "99999999999"}, "invalid value \"99999999999\" for flag -t: value out of range"},
      {{"-checksum", "sha256:00"},
       "invalid value \"sha256:00\" for flag -checksum: sha256 digests are 64 hexadecimal digits, "
       "not 2"},
      {{"-checksum", "crc32:00000000"},
       "invalid value \"crc32:00000000\" for flag -checksum: unknown algorithm \"crc32\" (md5, "
       "sha1, sha256 or sha512)"},
      {{"-json=maybe"}, "invalid value \"maybe\" for flag -json: parse error"},
      {{"-limit-rate", "10MB"}, "invalid value \"10MB\" for flag -limit-rate: parse error"},
      {{"-limit-rate", "2048G"},
       "invalid value \"2048G\" for flag -limit-rate: value out of range"},
      // A header's value is never shown: it may be a secret.
      {{"-header", "Bearer secret"},
       "invalid value for flag -header: a header is written \"Name: value\""},
      {{"-header", "Range: bytes=0-"},
       "invalid value for flag -header: header \"Range\" is set by rapt itself"},
      {{"-header", "X-Token: secret\r\nHost: evil"},
       "invalid value for flag -header: the value of header \"X-Token\" holds a control character "
       "or a line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = e2e::RunRapt(dir.Path(), c.args);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Stdout, kBanner);
    EXPECT_EQ(r.Stderr, std::string(c.line) + "\nUsage of " + RAPT_BINARY + ":\n" + kUsage);
  }
}

// A run that could never fetch anything is a bad command line, said at
// once, rather than a failed request retried every two seconds for ever.
TEST(Cli, AUrlThatCanNeverBeFetchedIsABadCommandLine) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* line;
    bool usage;  // the usage listing follows the line
  };
  const Case cases[] = {
      {{}, "no URL given: -u names the http:// or https:// URL to fetch", true},
      {{"-u", ""}, "no URL given: -u names the http:// or https:// URL to fetch", true},
      {{"http://127.0.0.1:1/f"}, "no URL given: the URL goes after -u (rapt -u URL)", true},
      {{"-o", "out", "http://127.0.0.1:1/f"},
       "no URL given: the URL goes after -u (rapt -u URL)",
       true},
      {{"-u", "htp://127.0.0.1:1/f"},
       "invalid value \"htp://127.0.0.1:1/f\" for flag -u: unsupported protocol scheme \"htp\"",
       false},
      {{"-u", "ftp://127.0.0.1:1/f"},
       "invalid value \"ftp://127.0.0.1:1/f\" for flag -u: unsupported protocol scheme \"ftp\"",
       false},
      {{"-u", "127.0.0.1:1/f"},
       "invalid value \"127.0.0.1:1/f\" for flag -u: the URL does not start with http:// or "
       "https://",
       false},
      {{"-u", "http://127.0.0.1:1/a b"},
       "invalid value \"http://127.0.0.1:1/a b\" for flag -u: the URL does not parse (Bad path)",
       false},
      // The password is never shown, whatever else is wrong with the URL.
      {{"-u", "http://user:s3cret@exa mple.com/f"},
       "invalid value \"http://user:***@exa mple.com/f\" for flag -u: the URL does not parse (Bad "
       "hostname)",
       false},
      {{"-u", "user:s3cret@example.com/f"},
       "invalid value \"user:***@example.com/f\" for flag -u: the URL does not start with http:// "
       "or https://",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = e2e::RunRapt(dir.Path(), c.args, {}, std::chrono::seconds(20));
    ASSERT_TRUE(r.Exited) << "still running: " << r.Stdout;
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Stdout, kBanner);
    EXPECT_EQ(r.Stderr,
              std::string(c.line) + "\n" +
                  (c.usage ? std::string("Usage of ") + RAPT_BINARY + ":\n" + kUsage : ""));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "nothing written";
}

// Parsing ends at the first argument that is not an option, and what
// follows is dropped: one warning names it, values that may be secret
// hidden, so a header dropped that way is not dropped unsaid.
TEST(Cli, ArgumentsAfterOneThatIsNotAnOptionAreIgnoredWithAWarning) {
  struct Case {
    std::vector<std::string> after;  // after -u URL -o out
    const char* ignored;             // what the warning names; empty: no warning
  };
  const Case cases[] = {
      {{}, ""},
      {{"stray", "-header", "Authorization: Bearer s3cret"}, "\"stray\" \"-header\" <hidden>"},
      {{"--", "-t", "8", "--header=X-Token: s3cret", "-u", "http://user:s3cret@127.0.0.1:1/",
        "-json"},
       "\"-t\" \"8\" \"--header=<hidden>\" \"-u\" \"http://user:***@127.0.0.1:1/\" \"-json\""},
  };
  const std::string body = testsupport::RandomBytes(100'000, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ignored);
    TempDir dir;
    testsupport::FaultServer server(body);
    std::vector<std::string> args = {"-u", server.Url("/file"), "-o", "out"};
    args.insert(args.end(), c.after.begin(), c.after.end());
    auto r = e2e::RunRapt(dir.Path(), args);
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_EQ(testsupport::ReadFile(dir / "out"), body);
    const std::string warning =
        std::string(
            "[WARN] ignored what follows the options, which end at the first argument "
            "that is not one: ") +
        c.ignored + "\n";
    EXPECT_EQ(e2e::CountLines(r.Stdout, "[WARN]"), *c.ignored ? 1 : 0) << r.Stdout;
    if (*c.ignored) {
      EXPECT_NE(r.Stdout.find(warning), std::string::npos) << r.Stdout;
    }
    EXPECT_EQ((r.Stdout + r.Stderr).find("s3cret"), std::string::npos) << r.Stdout << r.Stderr;
    // The options after the stray argument took no effect.
    for (const testsupport::RecordedRequest& req : server.Requests()) {
      for (const auto& [name, value] : req.Headers) {
        EXPECT_NE(name, "Authorization");
        EXPECT_NE(name, "X-Token");
      }
    }
    EXPECT_EQ(r.Stdout.find("{\""), std::string::npos) << "-json was ignored too";
  }
}

TEST(Cli, ConfigurationErrorEndsBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string config;
    std::string error;  // the start of the error text
  };
  const std::string large = R"({"logLevel": "info"})" + std::string(1 << 20, ' ');
  const Case cases[] = {
      {"wrong type", R"({"logRolling": "true"})", ""},
      {"larger than 1 MiB", large,
       "./config.json is larger than 1 MiB, too large for a configuration file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::FaultServer server("hello");
    testsupport::WriteFile(dir / "config.json", c.config);
    auto r = e2e::RunRapt(dir.Path(), {"-u", server.Url("/file"), "-o", "out"});
    EXPECT_EQ(r.ExitCode, 1) << "a failure, not a success";
    ASSERT_EQ(r.Stdout.rfind(std::string(kBanner) + "配置出错," + c.error, 0), 0u) << r.Stdout;
    EXPECT_EQ(std::count(r.Stdout.begin(), r.Stdout.end(), '\n'), 2)
        << "the banner and the error line only";
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
}

TEST(Cli, ALogLevelThatNamesNoLevelIsSaidOnStandardErrorAndLogsNothing) {
  struct Case {
    const char* level;
    std::vector<std::string> args;
    std::string stderrText;  // exactly
    bool logs;               // the log lines reach standard output
  };
  const std::string levels = "; the levels are disable, fatal, error, warn, info, debug, trace";
  const Case cases[] = {
      {"warnings",
       {},
       "logLevel \"warnings\" names no level, so nothing is logged" + levels + "\n",
       false},
      {"verbose",
       {"-json"},
       "{\"message\":\"logLevel \\\"verbose\\\" names no level, so nothing is logged" + levels +
           "\"}\n",
       false},
      {"Info", {}, "", true},      // any letter case
      {"warning", {}, "", false},  // the warn level's other name
      {"disable", {}, "", false},  // off on purpose: nothing to say
  };
  const std::string body = testsupport::RandomBytes(100'000, 4);
  testsupport::FaultServer server(body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    TempDir dir;
    testsupport::WriteFile(dir / "config.json", std::string(R"({"logLevel": ")") + c.level + "\"}");
    std::vector<std::string> args = {"-u", server.Url("/file"), "-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = e2e::RunRapt(dir.Path(), args);
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
    EXPECT_EQ(testsupport::ReadFile(dir / "out"), body) << "the download goes on";
    EXPECT_EQ(r.Stderr, c.stderrText);
    if (c.logs) {
      EXPECT_NE(r.Stdout.find("[INFO] downloaded["), std::string::npos) << r.Stdout;
    } else {
      // The banner alone: the summary is at the info level.
      EXPECT_EQ(std::count(r.Stdout.begin(), r.Stdout.end(), '\n'), 1) << r.Stdout;
    }
  }
}

TEST(Cli, ThreadCountsOutsideTheProcessorCountStillDownload) {
  TempDir dir;
  std::string body = testsupport::RandomBytes(100'000, 3);
  testsupport::FaultServer server(body);
  for (const char* t : {"0", "-4", "1000", "0x2"}) {
    SCOPED_TRACE(t);
    auto r = e2e::RunRapt(dir.Path(), {"-u", server.Url("/file"), "-o", "out", "-t", t});
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_EQ(testsupport::ReadFile(dir / "out"), body);
  }
}

TEST(Cli, SizeCapAgainstLargerSmallerAndUnknownLengths) {
  TempDir dir;
  struct Case {
    std::size_t size;
    testsupport::BodyFraming framing;
    std::vector<std::string> cap;
    std::size_t want;
    const char* summary;
  };
  const Case cases[] = {
      {5000,
       testsupport::BodyFraming::kContentLength,
       {"-m", "1000"},
       1000,
       "downloaded[1000.00B/1000.00B, 100.00%"},
      {800,
       testsupport::BodyFraming::kContentLength,
       {"-m", "1000"},
       800,
       "downloaded[800.00B/800.00B, 100.00%"},
      {5000,
       testsupport::BodyFraming::kChunked,
       {"-m", "1000"},
       1000,
       "downloaded[1000.00B/1000.00B, 100.00%"},
      {5000,
       testsupport::BodyFraming::kContentLength,
       {"-s", "100", "-m", "50"},
       50,
       "downloaded[50.00B/50.00B, 100.00%"},
      {5000,
       testsupport::BodyFraming::kContentLength,
       {"-m", "50", "-s", "100"},
       100,
       "downloaded[100.00B/100.00B, 100.00%"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    std::string body = testsupport::RandomBytes(c.size, 9);
    testsupport::FaultServer server(body, {.Framing = c.framing});
    std::string out = "out" + std::to_string(n++);
    std::vector<std::string> args = {"-u", server.Url("/file"), "-o", out};
    args.insert(args.end(), c.cap.begin(), c.cap.end());
    auto r = e2e::RunRapt(dir.Path(), args);
    EXPECT_EQ(r.ExitCode, 0) << r.Stdout;
    EXPECT_EQ(testsupport::ReadFile(dir / out), body.substr(0, c.want));
    EXPECT_NE(r.Stdout.find(c.summary), std::string::npos) << r.Stdout;
  }
}

}  // namespace
