// rapt.exe, the Windows build, run under wine against nginx on 127.0.0.1: a
// Linux program that starts the servers and runs `wine64 rapt.exe ...` as its
// child. RAPT_EXE names the rapt.exe to run and WINEPREFIX the wine prefix
// (scripts/windows.sh e2e sets both, with the wineserver started); without
// them every case is skipped. Each case runs in a scratch folder of its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::NginxOptions;
using testsupport::NginxServer;
using testsupport::ReadFile;
using testsupport::Subprocess;
using testsupport::SubprocessOptions;
using testsupport::SubprocessResult;
using testsupport::TempDir;

using Env = std::vector<std::pair<std::string, std::string>>;

// The server's URL by the name localhost: libcurl 7.88 with Schannel matches
// a certificate's DNS names only, never an IP address it names.
std::string byName(const NginxServer& nginx, std::string_view path) {
  std::string url = nginx.Url(path);
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  return url;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 0xf];
  }
  return hex;
}

class WineRapt : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("RAPT_EXE");
    const char* prefix = std::getenv("WINEPREFIX");
    if (exe == nullptr || *exe == '\0' || prefix == nullptr || *prefix == '\0') {
      GTEST_SKIP() << "RAPT_EXE and WINEPREFIX name no rapt.exe and wine prefix "
                      "(scripts/windows.sh e2e sets them)";
    }
    exe_ = exe;
    prefix_ = prefix;
  }

  // wine64 rapt.exe args..., in the scratch folder, with only the variables
  // wine needs and env: SSL_CERT_FILE and SSL_CERT_DIR, which this machine
  // may set for every process, are unset unless env sets them.
  SubprocessOptions options(std::vector<std::string> args, Env env = {},
                            std::chrono::milliseconds timeout = 120s) const {
    SubprocessOptions o;
    o.Argv = {"/usr/lib/wine/wine64", exe_};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.ClearEnv = true;
    o.Env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"},
             {"no_proxy", "*"},         {"WINEPREFIX", prefix_},
             {"WINEDEBUG", "-all"},     {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
    // wine reads the host's arguments and names in the locale's encoding;
    // Windows' own ANSI code page stays 1252 under it.
    o.Env.emplace_back("LC_ALL", "C.UTF-8");
    // wine finds its user's folder through HOME.
    if (const char* home = std::getenv("HOME")) o.Env.emplace_back("HOME", home);
    o.Env.insert(o.Env.end(), env.begin(), env.end());
    o.WorkDir = dir_.Path();
    o.Timeout = timeout;
    return o;
  }
  SubprocessResult run(std::vector<std::string> args, Env env = {}) const {
    return testsupport::RunSubprocess(options(std::move(args), std::move(env)));
  }
  std::string file(const std::string& name) const { return ReadFile(dir_ / name); }
  bool exists(const std::string& name) const { return fs::exists(dir_ / name); }
  // The bytes a state file says are written, summed; -1 without one.
  std::int64_t savedBytes(const std::string& name) const {
    if (!exists(name)) return -1;
    const std::string text = file(name);
    const auto at = text.find("\"written\":");
    if (at == std::string::npos) return -1;
    std::int64_t sum = 0;
    const char* p = text.c_str() + at + 10;
    // [[a,b],[c,d]]
    while (*p != '\0' && *p != '}') {
      if (*p == '[' && p[1] != '[') {
        char* end = nullptr;
        const long long begin = std::strtoll(p + 1, &end, 10);
        const long long stop = std::strtoll(end + 1, &end, 10);
        sum += stop - begin;
        p = end;
      } else {
        ++p;
      }
    }
    return sum;
  }
  // Waits until the state file beside name claims at least bytes.
  bool awaitSaved(const std::string& name, std::int64_t bytes, std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (savedBytes(name + ".rapt") >= bytes) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string exe_;
  std::string prefix_;
  TempDir dir_{"rapt-wine"};
};

TEST_F(WineRapt, FourConnectionsToAFileAreByteIdentical) {
  const std::string body = testsupport::RandomBytes(24 << 20, 71);
  NginxServer nginx({{"big.bin", body}});
  const SubprocessResult r = run({"-u", nginx.Url("/big.bin"), "-o", "out.bin", "-t", "4"});
  ASSERT_TRUE(r.Exited) << r.Stdout << r.Stderr;
  EXPECT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_TRUE(file("out.bin") == body) << "the file differs from the server's";
  EXPECT_FALSE(exists("out.bin.rapt")) << "a complete download leaves no state file";
  EXPECT_NE(r.Stdout.find("100.00%"), std::string::npos) << r.Stdout;
}

// The command line is read as UTF-16: argv, in the ANSI code page, could
// not hold this name.
TEST_F(WineRapt, ANameBeyondTheCodePageReachesTheFileSystemWhole) {
  const std::string body = testsupport::RandomBytes(1 << 20, 70);
  NginxServer nginx({{"u.bin", body}});
  const std::string name = "\xE6\x97\xA5\xE5\xBF\x97-\xF0\x9F\x93\xA6.bin";
  const SubprocessResult r = run({"-u", nginx.Url("/u.bin"), "-o", name});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_TRUE(file(name) == body);
}

TEST_F(WineRapt, HttpsWithHttp2TrustsTheRootsOfSslCertFile) {
  const std::string body = testsupport::RandomBytes(6 << 20, 72);
  NginxServer nginx({{"tls.bin", body}}, NginxOptions{.Https = true});
  const Env trust = {{"SSL_CERT_FILE", nginx.CaFile().string()}};
  SubprocessResult r =
      run({"-u", byName(nginx, "/tls.bin"), "-o", "tls.bin", "-t", "4", "-json"}, trust);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_TRUE(file("tls.bin") == body);
  EXPECT_NE(r.Stdout.find("\"httpVersion\":\"2\""), std::string::npos) << r.Stdout;
  EXPECT_EQ(r.Stdout.find("SSL_CERT_DIR"), std::string::npos) << r.Stdout;

  // Schannel cannot read a folder of roots: said once, and the file's roots
  // still decide.
  Env both = trust;
  both.emplace_back("SSL_CERT_DIR", dir_.Path().string());
  r = run({"-u", byName(nginx, "/tls.bin"), "-o", "again.bin"}, both);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_NE(r.Stdout.find("[WARN] SSL_CERT_DIR is ignored: this build's TLS reads no folder of "
                          "trust roots"),
            std::string::npos)
      << r.Stdout;
  EXPECT_TRUE(file("again.bin") == body);
}

TEST_F(WineRapt, ACertificateForAnotherHostIsRefused) {
  const std::string body = testsupport::RandomBytes(1 << 20, 73);
  NginxServer nginx({{"f.bin", body}}, NginxOptions{.Https = true, .WrongHostCert = true});
  const SubprocessResult r = run({"-u", byName(nginx, "/f.bin"), "-o", "f.bin", "-tries", "1"},
                                 {{"SSL_CERT_FILE", nginx.CaFile().string()}});
  EXPECT_EQ(r.ExitCode, 5) << r.Stdout << r.Stderr;
  EXPECT_NE(r.Stdout.find("SSL_CERT_FILE names the trusted roots"), std::string::npos) << r.Stdout;
  EXPECT_FALSE(exists("f.bin")) << "no output for an untrusted server";
}

TEST_F(WineRapt, AKilledRunIsResumedAndItsStateFileReplacedOnEverySave) {
  const std::string body = testsupport::RandomBytes(12 << 20, 74);
  NginxServer nginx({{"slow.bin", body}}, NginxOptions{.LimitRate = 1 << 20});
  const std::vector<std::string> args = {"-u", nginx.Url("/slow.bin"), "-o", "slow.bin", "-t", "2"};
  std::int64_t saved = 0;
  for (int kill = 0; kill < 2; ++kill) {
    SCOPED_TRACE(kill);
    Subprocess p(options(args));
    // Each run saves again and again over the state its predecessor left.
    ASSERT_TRUE(awaitSaved("slow.bin", saved + (1 << 20), 30s)) << p.Stdout() << p.Stderr();
    p.Signal(SIGKILL);
    p.Wait(20s);
    const std::int64_t now = savedBytes("slow.bin.rapt");
    EXPECT_GT(now, saved);
    saved = now;
    EXPECT_FALSE(exists("slow.bin.rapt.tmp")) << "a save never leaves its temporary behind";
  }
  const SubprocessResult r = run(args);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_NE(r.Stdout.find("resuming: "), std::string::npos) << r.Stdout;
  EXPECT_TRUE(file("slow.bin") == body);
  EXPECT_FALSE(exists("slow.bin.rapt"));
  // The resumed run fetched what the state did not claim, not the whole file.
  EXPECT_LT(nginx.BodyBytesSent(), static_cast<std::int64_t>(body.size()) * 2);
}

TEST_F(WineRapt, CtrlCSavesTheStateAndEndsWith130) {
  const std::string body = testsupport::RandomBytes(12 << 20, 75);
  NginxServer nginx({{"slow.bin", body}}, NginxOptions{.LimitRate = 1 << 20});
  const std::vector<std::string> args = {"-u", nginx.Url("/slow.bin"), "-o", "slow.bin"};
  Subprocess p(options(args));
  ASSERT_TRUE(p.WaitForStdout("downloaded[", 30s)) << p.Stdout() << p.Stderr();
  // wine turns SIGINT into CTRL_C_EVENT for the console handlers.
  p.Signal(SIGINT);
  const SubprocessResult stopped = p.Wait(30s);
  ASSERT_TRUE(stopped.Exited) << stopped.Stdout << stopped.Stderr;
  EXPECT_EQ(stopped.ExitCode, 130) << stopped.Stdout;
  EXPECT_NE(
      stopped.Stdout.find("stopped by Ctrl-C; run the same command again to continue the download"),
      std::string::npos)
      << stopped.Stdout;
  const std::int64_t saved = savedBytes("slow.bin.rapt");
  EXPECT_GT(saved, 0) << "the state is saved";
  const SubprocessResult r = run(args);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_TRUE(file("slow.bin") == body);
}

TEST_F(WineRapt, StandardOutputIsWrittenInOrderIntoAPipe) {
  const std::string body = testsupport::RandomBytes(10 << 20, 76);
  NginxServer nginx({{"stream.bin", body}});
  const SubprocessResult r = run({"-u", nginx.Url("/stream.bin"), "-o", "-", "-t", "4"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(r.Stdout == body) << "got " << r.Stdout.size() << " bytes";
  EXPECT_NE(r.Stderr.find("100.00%"), std::string::npos) << "the log goes to standard error";
}

TEST_F(WineRapt, ChecksumMatchesOrEndsWith4) {
  const std::string body = testsupport::RandomBytes(5 << 20, 77);
  NginxServer nginx({{"sum.bin", body}});
  SubprocessResult r =
      run({"-u", nginx.Url("/sum.bin"), "-o", "sum.bin", "-checksum", "sha256:" + sha256Hex(body)});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_NE(r.Stdout.find("-checksum sha256 matches"), std::string::npos) << r.Stdout;
  // Into the null device, hashed as it is written in order.
  r = run({"-u", nginx.Url("/sum.bin"), "-checksum", "sha256:" + sha256Hex("other")});
  EXPECT_EQ(r.ExitCode, 4) << r.Stdout << r.Stderr;
}

TEST_F(WineRapt, TheNullDeviceIsTheDefaultOutput) {
  const std::string body = testsupport::RandomBytes(8 << 20, 78);
  NginxServer nginx({{"null.bin", body}});
  const SubprocessResult r = run({"-u", nginx.Url("/null.bin"), "-t", "4", "-json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_NE(r.Stdout.find("\"output\":\"NUL\""), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("\"total\":8388608"), std::string::npos) << r.Stdout;
  EXPECT_TRUE(fs::is_empty(dir_.Path())) << "nothing is written into the folder";
  const SubprocessResult help = run({"-h"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_NE(help.Stderr.find("save to filename (default \"NUL\")"), std::string::npos)
      << help.Stderr;
}

TEST_F(WineRapt, ServerChosenNamesAreNewFilesAndWindowsNamesAreRefused) {
  const std::string body = testsupport::RandomBytes(1 << 20, 79);
  NginxServer nginx({{"dl/data.bin", body}, {"dl/aux.txt", body}, {"dl/sub\\evil.exe", body}});
  SubprocessResult r = run({"-u", nginx.Url("/dl/data.bin"), "-o", ""});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_TRUE(file("data.bin") == body);
  r = run({"-u", nginx.Url("/dl/data.bin"), "-o", ""});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_NE(r.Stdout.find("\"data.bin\" exists, saving to \"data.bin.1\""), std::string::npos)
      << r.Stdout;
  EXPECT_TRUE(file("data.bin.1") == body);

  struct Case {
    const char* path;
    const char* refusal;
  };
  const Case cases[] = {
      {"/dl/aux.txt", "output name \"aux.txt\" is a device's name on Windows"},
      // %5C decodes to a backslash, which names no folder here: refused.
      {"/dl/sub%5Cevil.exe",
       "output name \"sub\\\\evil.exe\" holds \"\\\\\", which Windows refuses in a name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    r = run({"-u", nginx.Url(c.path), "-o", ""});
    EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
    EXPECT_NE(r.Stdout.find(c.refusal), std::string::npos) << r.Stdout;
  }
  EXPECT_FALSE(exists("aux.txt"));
  EXPECT_FALSE(exists("sub"));
}

}  // namespace
