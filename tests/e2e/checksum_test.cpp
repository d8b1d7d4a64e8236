// Checking the file: the user's -checksum and the digests a server gives,
// of the whole file and of each range, checked as the bytes arrive.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/quayc/exit_status.h"
#include "tests/e2e/rapt_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::DigestField;
using testsupport::FaultOptions;
using testsupport::FaultServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Returns the raw digest, not text: 32 bytes for SHA-256. The length is passed on explicitly
// because a digest may contain zero bytes. Use hexOf for -checksum values and base64Of for header
// fields.
std::string digestOf(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  return {reinterpret_cast<const char*>(out), n};
}

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // The cast matters where char is signed: a byte such as 0xAB would be negative and index
    // outside kDigits. Here it gives 10 and then 11, "ab".
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

std::string base64Of(std::string_view bytes) {
  // Base64 takes four characters for each started group of three bytes, and EVP_EncodeBlock adds a
  // terminating zero. For a 32-byte SHA-256 that is 4 * 11 + 1 = 45; the returned count leaves out
  // the zero, so the resize cuts the text to 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// What a run printed: its log, wherever the log went.
std::string logOf(const testsupport::SubprocessResult& r) { return r.Stdout + r.Stderr; }

TEST(ChecksumTest, AMatchSaysSoAndAMismatchEndsWithItsOwnStatus) {
  const std::string body = testsupport::RandomBytes((5 << 20) + 3, 40);
  const std::string sha256 = hexOf(digestOf(EVP_sha256(), body));
  const std::string wrong = hexOf(digestOf(EVP_sha256(), body.substr(1)));
  struct Case {
    const char* name;
    std::string checksum;
    std::string output;  // "out", "-" (a pipe) or the null device, which keeps nothing
    int exitCode;
    std::string line;
  };
  const std::string mismatch =
      "[ERRO] -checksum sha256 mismatch: expected " + wrong + ", got " + sha256 + "\n";
  const Case cases[] = {
      {"sha256 into a file", "sha256:" + sha256, "out", 0, "[INFO] -checksum sha256 matches\n"},
      {"md5 in capitals into a pipe", "MD5:" + hexOf(digestOf(EVP_md5(), body)), "-", 0,
       "[INFO] -checksum md5 matches\n"},
      {"sha256 into the null device", "sha256:" + sha256, "/dev/null", 0,
       "[INFO] -checksum sha256 matches\n"},
      {"a wrong one into a file", "sha256:" + wrong, "out", quayc::kExitMismatch, mismatch},
      {"a wrong one into a pipe", "sha256:" + wrong, "-", quayc::kExitMismatch, mismatch},
      {"a wrong one into the null device", "sha256:" + wrong, "/dev/null", quayc::kExitMismatch,
       mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultServer server(body);
    auto r = e2e::RunRapt(dir.Path(), {"-u", server.Url("/file"), "-o", c.output, "-t", "3",
                                       "-checksum", c.checksum});
    EXPECT_EQ(r.ExitCode, c.exitCode) << logOf(r);
    EXPECT_NE(logOf(r).find(c.line), std::string::npos) << logOf(r);
    // The bytes are all there either way: the status tells whether they are
    // right.
    if (c.output == "-") {
      EXPECT_TRUE(r.Stdout == body);
    } else if (c.output == "out") {
      EXPECT_TRUE(testsupport::ReadFile(dir / "out") == body);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.rapt")) << "a rerun starts over";
  }
}

// An existing file longer than the download, under -o: it is written in
// place, and once every byte is in, its tail is cut off, so the file left is
// exactly the download (with -m, the bytes fetched; of an unknown length,
// what the stream brought), and a -checksum verdict is of that file.
TEST(ChecksumTest, AFileLongerThanTheDownloadEndsAsTheDownloadAndTheVerdictIsOfIt) {
  std::string numbers;  // seq 1 1000000: 6.9 MB
  for (int i = 1; i <= 1000000; ++i) numbers += std::to_string(i) + "\n";
  const std::string body = testsupport::RandomBytes(2 << 20, 43);
  const std::string older(3 << 20, 'x');
  struct Case {
    const char* name;
    const std::string& older;  // the file under the name before the run
    std::string body;          // the server's
    FaultOptions server;
    std::vector<std::string> args;
    std::string want;  // the file left
    std::string logHas;
  };
  const std::string small = body.substr(0, 1024);
  const Case cases[] = {
      {"1 KiB over 3 MB", older, small, {}, {}, small, ""},
      {"-m", older, body, {}, {"-m", "1000000"}, body.substr(0, 1000000), ""},
      {"an unknown length",
       older,
       body,
       {.Framing = testsupport::BodyFraming::kChunked},
       {},
       body,
       ""},
      {"-checksum, the right digest",
       numbers,
       body,
       {},
       {"-checksum", "sha256:" + hexOf(digestOf(EVP_sha256(), body))},
       body,
       "[INFO] -checksum sha256 matches\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::WriteFile(dir / "out", c.older);
    FaultServer server(c.body, c.server);
    std::vector<std::string> args = {"-u", server.Url("/file"), "-o", "out", "-t", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = e2e::RunRapt(dir.Path(), args);
    EXPECT_EQ(r.ExitCode, 0) << logOf(r);
    EXPECT_NE(logOf(r).find(c.logHas), std::string::npos) << logOf(r);
    const std::string got = testsupport::ReadFile(dir / "out");
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want) << "the file is exactly the download";
    EXPECT_FALSE(std::filesystem::exists(dir / "out.rapt"));
  }
}

TEST(ChecksumTest, AResumedRunHashesThePrefixFromDisk) {
  TempDir dir;
  const std::string body = testsupport::RandomBytes(8 << 20, 41);
  // The rate limit keeps the first run busy long enough to be interrupted after its first progress
  // line. Both runs see the same ETag, which marks the file as unchanged between them.
  FaultServer server(body, {.RateLimit = 2 << 20, .ETag = "\"v1\""});
  const std::vector<std::string> args = {
      "-u",        server.Url("/file"),
      "-o",        "out",
      "-t",        "2",
      "-checksum", "sha512:" + hexOf(digestOf(EVP_sha512(), body))};
  {
    testsupport::Subprocess first(e2e::RaptOptions(dir.Path(), args));
    ASSERT_TRUE(first.WaitForStdout("[INFO] downloaded[", 20s)) << first.Stdout();
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(20s).ExitCode, 130);
  }
  // An interrupted run leaves this file behind, unlike a finished one; without it the second run
  // would have nothing to resume from.
  ASSERT_TRUE(std::filesystem::exists(dir / "out.rapt"));
  // The ETag is repeated because these options leave out the rate limit but must still describe
  // the same file. Clearing the records makes the count below cover the second run alone.
  server.SetOptions({.ETag = "\"v1\""});
  server.ClearRecords();
  auto r = e2e::RunRapt(dir.Path(), args);
  ASSERT_EQ(r.ExitCode, 0) << r.Stdout;
  EXPECT_NE(r.Stdout.find("[INFO] resuming: "), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("[INFO] -checksum sha512 matches\n"), std::string::npos) << r.Stdout;
  // The probe's whole-file answer is dropped where the bytes on disk begin;
  // the ranges asked for leave out what the first run wrote.
  std::int64_t asked = 0;
  for (const auto& req : server.Requests()) {
    std::int64_t first = 0, last = 0;
    // Only ranges with both ends are added up; a request without a range, or with an open end,
    // yields fewer than two numbers and is passed over. Both ends are inclusive, hence the + 1:
    // bytes=0-1023 asks for 1024 bytes.
    if (req.Range && std::sscanf(req.Range->c_str(), "bytes=%ld-%ld", &first, &last) == 2) {
      asked += last - first + 1;
    }
  }
  EXPECT_LT(asked, static_cast<std::int64_t>(body.size()))
      << "what the first run wrote is read from disk, not fetched again";
  // Together with the sha512 match this shows that the part from the first run and the newly
  // fetched part join without a gap.
  EXPECT_TRUE(testsupport::ReadFile(dir / "out") == body);
}

TEST(DigestTest, TheServersDigestsAreCheckedAndNeverAskedFor) {
  const std::string body = testsupport::RandomBytes(3 << 20, 42);
  const std::string sha256 = digestOf(EVP_sha256(), body);
  // The probe's connection is slow and the others fast, so that ranged
  // answers come whatever the machine.
  const FaultOptions uneven{.SlowConnectionRate = 2 << 20, .FastConnectionRate = 256 << 20};
  auto with = [&](FaultOptions o) {
    o.SlowConnectionRate = uneven.SlowConnectionRate;
    o.FastConnectionRate = uneven.FastConnectionRate;
    return o;
  };
  struct Case {
    const char* name;
    FaultOptions server;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
    bool whole = true;  // the output ends whole
  };
  const Case cases[] = {
      {"Repr-Digest right",
       with({.ReprDigest = DigestField::kRight}),
       {},
       0,
       {"[INFO] Repr-Digest sha-256 matches\n"},
       {"[ERRO]", "[WARN]"}},
      {"Repr-Digest wrong",
       with({.ReprDigest = DigestField::kWrong}),
       {},
       quayc::kExitMismatch,
       {"[ERRO] Repr-Digest sha-256 mismatch: expected "},
       {"matches"}},
      // A Dictionary field's lines are one dictionary: the last value of a
      // key is the server's word, whichever line holds it.
      {"Repr-Digest wrong, then right on a second line",
       with({.ExtraHeaders = {"Repr-Digest: sha-256=:" + base64Of(sha256) + ":"},
             .ReprDigest = DigestField::kWrong}),
       {},
       0,
       {"[INFO] Repr-Digest sha-256 matches\n"},
       {"[ERRO]", "[WARN]"}},
      {"Repr-Digest right, then wrong on a second line",
       with({.ExtraHeaders = {"Repr-Digest: sha-256=:" + base64Of(digestOf(EVP_sha256(), "x")) +
                              ":"},
             .ReprDigest = DigestField::kRight}),
       {},
       quayc::kExitMismatch,
       {"[ERRO] Repr-Digest sha-256 mismatch: expected "},
       {"matches"}},
      {"legacy Digest right",
       with({.ExtraHeaders = {"Digest: SHA-256=" + base64Of(sha256)}}),
       {},
       0,
       {"[INFO] Digest SHA-256 matches\n"},
       {"[ERRO]"}},
      {"Content-Digest wrong on one ranged answer: fetched again",
       with({.ContentDigest = DigestField::kRight, .WrongContentDigests = 1}),
       {},
       0,
       {"do not match their Content-Digest sha-256: expected ", "; fetching them again\n",
        "[INFO] Content-Digest sha-256 matches\n"},
       {"[ERRO]"}},
      {"Content-Digest wrong every time",
       with({.ContentDigest = DigestField::kWrong}),
       {},
       quayc::kExitMismatch,
       {"; fetching them again\n", "do not match their Content-Digest sha-256: expected ",
        ", again\n"},
       {"matches"},
       false},
      {"algorithms rapt does not check and malformed values",
       with({.ExtraHeaders = {"Repr-Digest: md5=:kAFQmDzST7DWlj99KOF/cg==:",
                              "Content-Digest: sha-256=:bm90IGEgZGlnZXN0:"}}),
       {},
       0,
       {"[DBUG] digest ignored, Repr-Digest md5: an algorithm rapt does not check\n",
        "[DBUG] digest ignored, Content-Digest sha-256: not a digest of its algorithm\n"},
       {"[ERRO]", "matches"}},
      {"the null device: the whole file's digest is not checked, and the run is done",
       with({.ReprDigest = DigestField::kWrong}),
       {"-o", "/dev/null"},
       0,
       {"[DBUG] Repr-Digest sha-256 not checked: the output keeps no bytes\n"},
       {"[ERRO]", "matches"},
       false},
      {"a cap: the whole file's digest cannot be checked",
       with({.ReprDigest = DigestField::kWrong}),
       {"-m", "2000000"},
       0,
       {"[DBUG] Repr-Digest sha-256 not checked: the download stops at the cap\n"},
       {"[ERRO]", "matches"}},
  };
  if (e2e::RangeCount(2) < 2) GTEST_SKIP() << "needs two processors for ranged answers";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::WriteFile(dir / "config.json", R"({"logLevel": "debug"})");
    FaultServer server(body, c.server);
    std::vector<std::string> args = {"-u", server.Url("/file"), "-o", "out", "-t", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = e2e::RunRapt(dir.Path(), args);
    EXPECT_EQ(r.ExitCode, c.exitCode) << r.Stdout;
    for (const std::string& needle : c.has) {
      EXPECT_NE(r.Stdout.find(needle), std::string::npos) << "missing: " << needle << "\n"
                                                          << r.Stdout;
    }
    for (const std::string& needle : c.hasNot) {
      EXPECT_EQ(r.Stdout.find(needle), std::string::npos) << "unexpected: " << needle << "\n"
                                                          << r.Stdout;
    }
    if (c.whole) {
      const std::size_t size = c.args.empty() ? body.size() : 2000000;
      EXPECT_TRUE(testsupport::ReadFile(dir / "out") == body.substr(0, size));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.rapt"));
    for (const auto& req : server.Requests()) {
      for (const auto& [name, value] : req.Headers) {
        EXPECT_NE(name.rfind("Want-", 0), 0u) << "asked for digests: " << name;
      }
    }
  }
}

}  // namespace
