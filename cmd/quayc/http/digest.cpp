/*
 * Holds the name and byte length of each algorithm and converts digests between hexadecimal text
 * and raw bytes. ParseChecksum splits its text at the first colon, matches the lower-cased name
 * against AlgorithmName and takes the required length from DigestSize, so a new algorithm needs an
 * entry in both and in ParseChecksum's loop. HexOf goes the other way.
 */
#include "cmd/quayc/http/digest.h"

#include "cmd/quayc/http/response_head.h"
#include "cmd/quayc/report/safe_text.h"

namespace http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view AlgorithmName(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5: return "md5";
    case DigestAlgorithm::kSha1: return "sha1";
    case DigestAlgorithm::kSha256: return "sha256";
    case DigestAlgorithm::kSha512: return "sha512";
  }
  return "?";
}

std::size_t DigestSize(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5: return 16;
    case DigestAlgorithm::kSha1: return 20;
    case DigestAlgorithm::kSha256: return 32;
    case DigestAlgorithm::kSha512: return 64;
  }
  return 32;
}

// On an error the returned digest is only partly filled, so look at the error first.
std::pair<ExpectedDigest, core::Error> ParseChecksum(std::string_view text) {
  ExpectedDigest d;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return {d, core::Error::New("not ALGO:HEX")};
  }
  const std::string name = LowerAscii(text.substr(0, colon));
  const std::string_view hex = text.substr(colon + 1);
  bool known = false;
  for (DigestAlgorithm a : {DigestAlgorithm::kMd5, DigestAlgorithm::kSha1, DigestAlgorithm::kSha256,
                            DigestAlgorithm::kSha512}) {
    if (name == AlgorithmName(a)) {
      d.Algorithm = a;
      known = true;
    }
  }
  if (!known) {
    return {d, core::Errorf("unknown algorithm {} (md5, sha1, sha256 or sha512)",
                            report::QuoteRemote(name))};
  }
  d.Source = "-checksum " + name;
  const std::size_t size = DigestSize(d.Algorithm);
  // An exact length is also an even one, which keeps hex[i + 1] below inside the text. For md5 it
  // is 2 * 16 = 32 digits.
  if (hex.size() != 2 * size) {
    return {d, core::Errorf("{} digests are {} hexadecimal digits, not {}",
                            AlgorithmName(d.Algorithm), 2 * size, hex.size())};
  }
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    const int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return {d, core::Error::New("not a hexadecimal digest")};
    // "af" gives 10 * 16 + 15 = 175.
    d.Value += static_cast<char>(hi * 16 + lo);
  }
  return {d, {}};
}

std::string HexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // char may be signed: without the cast the byte 0xaf would be negative and index before
    // kDigits. As 175 it gives 10 and 15, so "af".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace http
