/*
 * Checks a hasher that is fed in pieces against the known digests of "abc", and the parser of
 * ALGO:HEX checksums against good and bad texts. Each test walks a table of cases, and its trace
 * names the row a failure came from. The SHA-256 digest of "abc" serves both: the hasher must
 * produce it, and the parser's rows prefix, cut or alter it.
 */
#include "cmd/quayc/http/digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using http::DigestAlgorithm;

// The cast to unsigned char matters: std::tolower is undefined for a negative value other than
// EOF, which a signed char can hold.
std::string LowerHex(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr const char* kSha256Abc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Hasher, GivesTheKnownDigestsInPiecesAndStartsOverAfterFinal) {
  struct Case {
    DigestAlgorithm algorithm;
    const char* abc;  // the digest of "abc"
  };
  const Case cases[] = {
      {DigestAlgorithm::kMd5, "900150983cd24fb0d6963f7d28e17f72"},
      {DigestAlgorithm::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::kSha256, kSha256Abc},
      {DigestAlgorithm::kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(http::AlgorithmName(c.algorithm));
    http::Hasher h(c.algorithm);
    h.Update("a");
    // An empty piece must change nothing, and "a" then "bc" must hash like "abc" in one go.
    h.Update("");
    h.Update("bc");
    const std::string first = h.Final();
    EXPECT_EQ(http::HexOf(first), c.abc);
    EXPECT_EQ(first.size(), http::DigestSize(c.algorithm));
    // Nothing resets the hasher here, so Final has to. With the first "abc" still in its state,
    // this round would give the digest of "abcabc".
    h.Update("abc");
    EXPECT_EQ(h.Final(), first);
  }
}

TEST(ParseChecksum, TakesAlgoColonHexAndSaysWhatIsWrong) {
  struct Case {
    std::string text;
    const char* error;  // "" when taken
    // The defaults let a rejected row name its text and error alone; the two fields after the
    // error are not compared for it.
    DigestAlgorithm algorithm = DigestAlgorithm::kSha256;
    const char* source = "";
  };
  const std::string hex = kSha256Abc;
  const Case cases[] = {
      {"sha256:" + hex, "", DigestAlgorithm::kSha256, "-checksum sha256"},
      {"SHA256:" + std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
       "", DigestAlgorithm::kSha256, "-checksum sha256"},
      {"md5:900150983cd24fb0d6963f7d28e17f72", "", DigestAlgorithm::kMd5, "-checksum md5"},
      {hex, "not ALGO:HEX"},
      {"sha-256:" + hex, "unknown algorithm \"sha-256\" (md5, sha1, sha256 or sha512)"},
      {"sha256:" + hex.substr(2), "sha256 digests are 64 hexadecimal digits, not 62"},
      {"sha512:" + hex, "sha512 digests are 128 hexadecimal digits, not 64"},
      {"sha256:" + hex.substr(1) + "g", "not a hexadecimal digest"},
      {"sha256:", "sha256 digests are 64 hexadecimal digits, not 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [digest, err] = http::ParseChecksum(c.text);
    EXPECT_EQ(err.Message(), c.error);
    if (*c.error != '\0') continue;
    EXPECT_EQ(digest.Algorithm, c.algorithm);
    EXPECT_EQ(digest.Source, c.source);
    // Value holds raw bytes, so it is compared as hex. HexOf writes small letters, hence the
    // upper-case row's "BA78..." is lowered to "ba78..." first.
    EXPECT_EQ(http::HexOf(digest.Value), LowerHex(c.text.substr(c.text.find(':') + 1)));
  }
}

}  // namespace
