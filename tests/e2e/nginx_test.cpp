/*
 * Runs rapt as a child process against a local nginx and judges it from outside: by exit status,
 * by the exact text of its log and by what is left on disk. Each test starts its own server with
 * the files it serves, runs the program in the fixture's temporary directory, then compares the
 * output with the bytes served. The cases cover plain and TLS downloads, certificates that must be
 * refused, how the output name is chosen, and outputs that are longer beforehand, empty or
 * impossible to open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/e2e/rapt_process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::NginxServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

// 5242880 + 12345 = 5255225 bytes, which is 5.01 when divided by 1048576: the "5.01MB" the first
// test looks for. Changing the size means changing that text too.
constexpr std::size_t kSize = (5 << 20) + 12345;

// GoogleTest builds a new fixture for each test, so no output file carries over from one test to
// another; the fixed seed asks for the same body each time.
class NginxTest : public ::testing::Test {
 protected:
  std::string body_ = testsupport::RandomBytes(kSize, 42);
  TempDir dir_;
};

TEST_F(NginxTest, PlainHttpDownloadsAnIdenticalFile) {
  NginxServer nginx({{"data.bin", body_}});
  auto r = e2e::RunRapt(dir_.Path(), {"-u", nginx.Url("/data.bin"), "-o", "out.bin", "-t", "3"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_EQ(testsupport::ReadFile(dir_ / "out.bin"), body_);
  EXPECT_NE(r.Stdout.find("[INFO] downloaded[5.01MB/5.01MB, 100.00%, "), std::string::npos)
      << r.Stdout;
  EXPECT_NE(r.Stdout.find("],[" + std::to_string(kSize) + "]\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out.bin").c_str(), &st), 0);
  // 0644 has none of the bits in 0022, so the expected mode is 0644 itself, which a umask of 022
  // leaves intact.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);
}

TEST_F(NginxTest, HttpsWithHttp2TrustsTheCaFromSslCertFile) {
  NginxServer nginx({{"data.bin", body_}}, {.Https = true});
  auto r = e2e::RunRapt(dir_.Path(), {"-u", nginx.Url("/data.bin"), "-o", "out.bin", "-t", "2"},
                        {{"SSL_CERT_FILE", nginx.CaFile().string()}});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_EQ(testsupport::ReadFile(dir_ / "out.bin"), body_);
}

TEST_F(NginxTest, UntrustedCertificateFailsAndRetries) {
  struct Case {
    const char* name;
    testsupport::NginxOptions options;
    bool trustCa;
  };
  // The second case trusts the CA, so that only the host name is left to fail.
  const Case cases[] = {
      {"unknown CA", {.Https = true}, false},
      {"certificate for another host", {.Https = true, .WrongHostCert = true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NginxServer nginx({{"data.bin", body_}}, c.options);
    std::vector<std::pair<std::string, std::string>> env;
    if (c.trustCa) env.emplace_back("SSL_CERT_FILE", nginx.CaFile().string());
    // Without -tries the program goes on retrying, so it is started in the background and killed
    // once the failure is logged, rather than run to its end.
    testsupport::Subprocess rapt(
        e2e::RaptOptions(dir_.Path(), {"-u", nginx.Url("/data.bin"), "-o", "out.bin"}, env));
    ASSERT_TRUE(rapt.WaitForStdout("[ERRO] download failed,", 20s)) << rapt.Stdout();
    EXPECT_TRUE(rapt.Running()) << "a failed probe is retried";
    rapt.Signal(SIGKILL);
    // Waiting for the killed process comes first, so that it can't create the file after the
    // check. Both cases share the directory, so the second relies on the first leaving no out.bin.
    rapt.Wait(10s);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin")) << "no file before a trusted answer";
  }
}

// With -tries, a certificate that no trusted root vouches for ends the run,
// and the last line says where trusted roots are named.
TEST_F(NginxTest, UntrustedCertificateWithTriesGivesUpAndNamesSslCertFile) {
  NginxServer nginx({{"data.bin", body_}}, {.Https = true});
  auto r = e2e::RunRapt(dir_.Path(), {"-u", nginx.Url("/data.bin"), "-o", "out.bin", "-tries", "2"},
                        {}, 60s);
  ASSERT_TRUE(r.Exited) << r.Stdout;
  EXPECT_EQ(r.ExitCode, 5) << r.Stdout;
  const std::string line =
      "[ERRO] gave up after 2 attempts in a row that brought no byte: SSL certificate problem: ";
  const std::size_t at = r.Stdout.find(line);
  ASSERT_NE(at, std::string::npos) << r.Stdout;
  // Cuts out the one log line. Were there no newline after it, the huge count would simply take
  // the rest of the output.
  const std::string rest = r.Stdout.substr(at, r.Stdout.find('\n', at) - at);
  EXPECT_TRUE(rest.ends_with("; SSL_CERT_FILE names the trusted roots")) << rest;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bin"));
}

TEST_F(NginxTest, DefaultOutputIsTheNullDevice) {
  NginxServer nginx({{"data.bin", body_}});
  auto r = e2e::RunRapt(dir_.Path(), {"-u", nginx.Url("/data.bin")});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_NE(r.Stdout.find("],[" + std::to_string(kSize) + "]\n"), std::string::npos);
  // The run gets no -o, so a file under any name in its directory would fail this.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path())) << "nothing written beside /dev/null";
}

TEST_F(NginxTest, EmptyOutputNameTakesTheDecodedPath) {
  NginxServer nginx({{"files/a b.zip", body_}});
  // The directory part of the URL path is dropped and %20 becomes a space, so "files/a%20b.zip" is
  // saved as "a b.zip".
  auto r = e2e::RunRapt(dir_.Path(), {"-u", nginx.Url("/files/a%20b.zip"), "-o", ""});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(testsupport::ReadFile(dir_ / "a b.zip"), body_);
}

// The file is written in place, never truncated while the download runs;
// once every byte is in, what a longer file left past the download's end is
// cut off: the file is exactly the download.
TEST_F(NginxTest, ExistingLongerFileIsCutToTheDownload) {
  NginxServer nginx({{"data.bin", body_}});
  // The old file is 1000 bytes longer and all 'x', so both a tail left behind and a gap never
  // written would break the comparison.
  std::string old(kSize + 1000, 'x');
  testsupport::WriteFile(dir_ / "out.bin", old);
  auto r = e2e::RunRapt(dir_.Path(), {"-u", nginx.Url("/data.bin"), "-o", "out.bin"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_EQ(testsupport::ReadFile(dir_ / "out.bin"), body_);
}

TEST_F(NginxTest, ZeroLengthFile) {
  NginxServer nginx({{"empty.bin", std::string_view()}});
  auto r = e2e::RunRapt(dir_.Path(), {"-u", nginx.Url("/empty.bin"), "-o", "out.bin"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  // With a total of zero the percentage is expected as 0.00, not as 100 or a division by zero.
  EXPECT_NE(r.Stdout.find("downloaded[0.00B/0.00B, 0.00%, 0.00B/s],[0]\n"), std::string::npos)
      << r.Stdout;
  EXPECT_EQ(testsupport::ReadFile(dir_ / "out.bin"), "");
}

TEST_F(NginxTest, OutputThatCannotBeOpenedEndsTheRun) {
  NginxServer nginx({{"data.bin", body_}});
  auto r = e2e::RunRapt(dir_.Path(), {"-u", nginx.Url("/data.bin"), "-o", "missing/dir/out.bin"});
  // Status 1 here, unlike the 5 of a run that used up its -tries.
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Stdout.find("[ERRO] download failed,open missing/dir/out.bin: No such file or "
                          "directory\n"),
            std::string::npos)
      << r.Stdout;
  EXPECT_EQ(e2e::CountLines(r.Stdout, "download failed"), 1) << "no retry";
}

}  // namespace
