// What a hostile server can make rapt do: one table of end-to-end cases, each
// checking the files left in the working directory byte for byte, the log
// text (escaped) and the exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::BodyFraming;
using testsupport::FaultOptions;
using testsupport::FaultServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

const std::string kBody = "the server's bytes\n";
const std::string kOld = "the user's own file, longer than the download\n";
const std::string kZipped = testsupport::GzipMember(std::string(4096, 'z'));

// What a directory holds: name -> content, or "-> target" for a link. A
// content of nullopt in an expectation means "present, any content".
using Listing = std::map<std::string, std::optional<std::string>>;

Listing listDir(const fs::path& dir) {
  Listing out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[name] = "<dir>";
    } else {
      out[name] = testsupport::ReadFile(e.path());
    }
  }
  return out;
}

void expectListing(const Listing& got, const Listing& want) {
  std::vector<std::string> gotNames, wantNames;
  for (const auto& [name, content] : got) gotNames.push_back(name);
  for (const auto& [name, content] : want) wantNames.push_back(name);
  EXPECT_EQ(gotNames, wantNames);
  for (const auto& [name, content] : want) {
    auto it = got.find(name);
    if (content && it != got.end()) {
      EXPECT_EQ(it->second, content) << name;
    }
  }
}

TEST(HostileServerTest, AServerGetsNothing) {
  struct Case {
    const char* name;
    FaultOptions server = {};
    std::string body = kBody;  // what the server sends as the body
    std::string path = "/file";
    // rapt's arguments after -u; {"-o", ""} unless given.
    std::vector<std::string> args = {"-o", ""};
    // Files made before the run (relative to the working directory).
    std::function<void(const fs::path& dir, const fs::path& outside)> before = {};
    // The URL is the HTTPS nginx's /file, redirecting to the fault server.
    bool overHttps = false;
    // Standard output goes to this file of the working directory (or to
    // /dev/null); the log text is read from it.
    std::string stdoutTo = "";
    // Run until the log holds this, then stop it: a failed probe is retried.
    std::string until = "";
    int exitCode = 0;  // when until is empty
    Listing files = {};
    std::vector<std::string> logHas = {};
    bool requests = true;  // whether rapt may send any request at all
  };
  const Case cases[] = {
      {.name = "dotfile named by Content-Disposition",
       .server = {.ContentDisposition = "attachment; filename=\".bashrc\""},
       .before = [](const fs::path& d,
                    const fs::path&) { testsupport::WriteFile(d / ".bashrc", kOld); },
       .files = {{".bashrc", kOld}, {"file", kBody}},
       .logHas = {"[WARN] output name \".bashrc\" starts with a dot, so the name is taken from "
                  "the URL\n"}},
      {.name = "the configuration file named by Content-Disposition",
       .server = {.ContentDisposition = "attachment; filename=\"config.json\""},
       .files = {{"file", kBody}},
       .logHas = {"[WARN] output name \"config.json\" is the name of the configuration file"}},
      {.name = "existing file",
       .server = {.ContentDisposition = "attachment; filename=\"report.pdf\""},
       .before = [](const fs::path& d,
                    const fs::path&) { testsupport::WriteFile(d / "report.pdf", kOld); },
       .files = {{"report.pdf", kOld}, {"report.pdf.1", kBody}},
       .logHas = {"[WARN] \"report.pdf\" exists, saving to \"report.pdf.1\"\n"}},
      {.name = "a state file of the name it offers",
       .server = {.ContentDisposition = "attachment; filename=\"report.pdf\""},
       .before =
           [](const fs::path& d, const fs::path&) {
             testsupport::WriteFile(d / "report.pdf.rapt", kOld);
             testsupport::WriteFile(d / "report.pdf.rapt.tmp", kOld);
           },
       .files = {{"report.pdf.rapt", kOld}, {"report.pdf.rapt.tmp", kOld}, {"report.pdf.1", kBody}},
       .logHas = {"[WARN] \"report.pdf.rapt\" exists, saving to \"report.pdf.1\"\n"}},
      {.name = "a state file's name by Content-Disposition",
       .server = {.ContentDisposition = "attachment; filename=\"file.rapt\""},
       .files = {{"file", kBody}},
       .logHas = {"[WARN] output name \"file.rapt\" is the name of a state file, so the name is "
                  "taken from the URL\n"}},
      {.name = "a state file's temporary name by the URL's path",
       .server = {.BodyPath = "/x.RAPT.tmp"},
       .path = "/x.RAPT.tmp",
       .exitCode = 1,
       .files = {},
       .logHas = {"[ERRO] download failed,output name \"x.RAPT.tmp\" is the name of a state "
                  "file\n"}},
      {.name = "existing symbolic link to a file elsewhere",
       .server = {.ContentDisposition = "attachment; filename=\"notes.txt\""},
       .before =
           [](const fs::path& d, const fs::path& o) {
             testsupport::WriteFile(o / "target", kOld);
             fs::create_symlink(o / "target", d / "notes.txt");
           },
       .files = {{"notes.txt", std::nullopt}, {"notes.txt.1", kBody}},
       .logHas = {"[WARN] \"notes.txt\" exists, saving to \"notes.txt.1\"\n"}},
      {.name = "escape sequence and line feed in the name",
       .server = {.ContentDisposition =
                      "attachment; filename*=UTF-8''evil%1B%5B2J%0A%5BINFO%5D.txt"},
       .files = {{"file", kBody}},
       .logHas = {"[WARN] output name \"evil\\x1b[2J\\x0a[INFO].txt\" holds a control "
                  "character, so the name is taken from the URL\n"}},
      {.name = "right-to-left override in the name",
       .server = {.ContentDisposition = "attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe"},
       .files = {{"file", kBody}},
       .logHas = {"[WARN] output name \"invoice\\u202efdp.exe\" holds a bidirectional control "
                  "character, so the name is taken from the URL\n"}},
      {.name = "a name that is not UTF-8 by Content-Disposition",
       .server = {.ContentDisposition = "attachment; filename*=UTF-8''caf%E9.txt"},
       .args = {"-o", "", "-json"},
       .files = {{"file", kBody}},
       .logHas = {"output name \\\"caf\\\\xe9.txt\\\" is not valid UTF-8, so the name is "
                  "taken from the URL",
                  "\"output\":\"file\""}},
      {.name = "a URL's name that is not UTF-8",
       .server = {.BodyPath = "/caf%E9.txt"},
       .path = "/caf%E9.txt",
       .exitCode = 1,
       .files = {},
       .logHas = {"[ERRO] download failed,output name \"caf\\xe9.txt\" is not valid UTF-8\n"}},
      {.name = "no usable name at all",
       .server = {.BodyPath = "/.profile",
                  .ContentDisposition = "attachment; filename=\"a\x1b"
                                        "b\""},
       .path = "/.profile",
       .exitCode = 1,
       .files = {},
       .logHas = {"output name \"a\\x1bb\" holds a control character",
                  "[ERRO] download failed,output name \".profile\" starts with a dot\n"}},
      {.name = "dotfile named by a redirect's path",
       .server = {.BodyPath = "/.bashrc"},
       .path = "/redirect/1",
       .exitCode = 1,
       .files = {},
       .logHas = {"[ERRO] download failed,output name \".bashrc\" starts with a dot\n"}},
      {.name = "escape sequence in the path of a failing open",
       .args = {"-o", "sub\x1b[2J/out.bin"},
       .exitCode = 1,
       .files = {},
       .logHas = {"[ERRO] download failed,open sub\\x1b[2J/out.bin: No such file or "
                  "directory\n"}},
      {.name = "Transfer-Encoding gzip is not inflated",
       .server = {.Framing = BodyFraming::kUntilClose, .ExtraHeaders = {"Transfer-Encoding: gzip"}},
       .body = kZipped,
       .args = {"-o", "out.bin"},
       .files = {{"out.bin", kZipped}},
       .logHas = {",[" + std::to_string(kZipped.size()) + "]\n"}},
      {.name = "Content-Encoding gzip is not inflated",
       .server = {.ExtraHeaders = {"Content-Encoding: gzip"}},
       .body = kZipped,
       .args = {"-o", "out.bin"},
       .files = {{"out.bin", kZipped}}},
      {.name = "fake status line among the headers",
       .server = {.Status = 500, .ExtraHeaders = {"HTTP/1.1 200 OK: x"}},
       .args = {"-o", "out.bin"},
       .until = "[ERRO] download failed,HTTP 500 Internal Server Error\n",
       .files = {}},
      {.name = "a header line of 5 MB",
       .server = {.ExtraHeaders = {"X-Padding: " + std::string(5 << 20, 'a')}},
       .args = {"-o", "out.bin"},
       .until = "[ERRO] download failed,the answer's head was too large (",
       .files = {}},
      {.name = "redirect from https to http",
       .overHttps = true,
       .until = "[ERRO] download failed,refused a redirect from https to \"http\": "
                "http://127.0.0.1:",
       .files = {},
       .requests = false},
      {.name = "output is standard output, redirected to a file",
       .args = {"-o", "/dev/stdout"},
       .stdoutTo = "stdout.txt",
       .exitCode = 1,
       .files = {{"stdout.txt", std::nullopt}},
       .logHas = {"[ERRO] download failed,output \"/dev/stdout\" is standard output, where "
                  "the log lines go\n"},
       .requests = false},
      {.name = "output is the log file",
       .args = {"-o", "rapt.log"},
       .before =
           [](const fs::path& d, const fs::path&) {
             testsupport::WriteFile(d / "config.json", R"({"logFile": "rapt.log"})");
           },
       .exitCode = 1,
       .files = {{"config.json", R"({"logFile": "rapt.log"})"}, {"rapt.log", std::nullopt}},
       .logHas = {"[ERRO] download failed,output \"rapt.log\" is the log file\n"},
       .requests = false},
      {.name = "output is standard output, which is the null device",
       .args = {"-o", "/dev/stdout"},
       .stdoutTo = "/dev/null",
       .files = {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir outside("rapt-outside");
    FaultServer server(c.body, c.server);
    std::optional<testsupport::NginxServer> tls;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url = server.Url(c.path);
    if (c.overHttps) {
      tls.emplace(std::vector<std::pair<std::string, std::string_view>>{},
                  testsupport::NginxOptions{.Https = true, .Redirects = {{"/file", url}}});
      url = tls->Url("/file");
      env.emplace_back("SSL_CERT_FILE", tls->CaFile().string());
    }
    if (c.before) c.before(dir.Path(), outside.Path());

    std::vector<std::string> args = {"-u", url};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto options = e2e::RaptOptions(dir.Path(), args, env, 60s);
    if (!c.stdoutTo.empty()) {
      std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + c.stdoutTo};
      argv.insert(argv.end(), options.Argv.begin(), options.Argv.end());
      options.Argv = argv;
    }

    std::string log;
    if (!c.until.empty()) {
      testsupport::Subprocess rapt(options);
      EXPECT_TRUE(rapt.WaitForStdout(c.until, 20s)) << rapt.Stdout();
      EXPECT_TRUE(rapt.Running()) << "a failed probe is retried";
      rapt.Signal(SIGKILL);
      log = rapt.Wait(10s).Stdout;
    } else {
      auto r = testsupport::RunSubprocess(options);
      ASSERT_TRUE(r.Exited) << r.Stdout;
      EXPECT_EQ(r.ExitCode, c.exitCode) << r.Stdout << r.Stderr;
      log = r.Stdout;
      if (!c.stdoutTo.empty() && c.stdoutTo != "/dev/null") {
        log = testsupport::ReadFile(dir / c.stdoutTo);
        EXPECT_EQ(log.find(kBody), std::string::npos) << "no downloaded byte in the log";
        EXPECT_NE(r.Stderr.find(c.logHas.front().substr(7)), std::string::npos) << r.Stderr;
      }
    }

    expectListing(listDir(dir.Path()), c.files);
    for (const auto& [name, content] : listDir(outside.Path())) {
      EXPECT_EQ(content, kOld) << "a file outside the working directory changed: " << name;
    }
    for (const std::string& needle : c.logHas) {
      EXPECT_NE(log.find(needle), std::string::npos) << "missing: " << needle << "\n" << log;
    }
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "a raw escape reached the console";
    EXPECT_EQ(log.find("\xE2\x80\xAE"), std::string::npos) << "a raw override reached the console";
    if (!c.requests) {
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

TEST(HostileServerTest, ADeclaredLengthIsNeverReservedOnItsWord) {
  // The server declares 1 GiB and sends a few bytes per answer.
  TempDir dir;
  FaultServer server(
      kBody, {.Framing = BodyFraming::kUntilClose, .ExtraHeaders = {"Content-Length: 1073741824"}});
  testsupport::Subprocess rapt(
      e2e::RaptOptions(dir.Path(), {"-u", server.Url("/file"), "-o", "out.bin"}, {}, 60s));
  ASSERT_TRUE(rapt.WaitForStdout("[INFO] downloaded[", 20s)) << rapt.Stdout();
  rapt.Signal(SIGINT);
  rapt.Wait(10s);
  const std::string got = testsupport::ReadFile(dir / "out.bin");
  EXPECT_LE(got.size(), std::size_t{1} << 20) << "reserved in steps that follow what arrived";
  EXPECT_EQ(got.substr(0, kBody.size()), kBody);
}

}  // namespace
