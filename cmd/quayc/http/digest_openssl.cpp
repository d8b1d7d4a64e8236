#include "cmd/quayc/http/digest.h"

#include <cstdlib>

#include "cmd/quayc/http/response_head.h"
#include "cmd/quayc/report/safe_text.h"

namespace http {

namespace {

const EVP_MD* evpOf(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5: return EVP_md5();
    case DigestAlgorithm::kSha1: return EVP_sha1();
    case DigestAlgorithm::kSha256: return EVP_sha256();
    case DigestAlgorithm::kSha512: return EVP_sha512();
  }
  return EVP_sha256();
}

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
  return static_cast<std::size_t>(EVP_MD_get_size(evpOf(algorithm)));
}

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
  if (hex.size() != 2 * size) {
    return {d, core::Errorf("{} digests are {} hexadecimal digits, not {}",
                            AlgorithmName(d.Algorithm), 2 * size, hex.size())};
  }
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    const int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return {d, core::Error::New("not a hexadecimal digest")};
    d.Value += static_cast<char>(hi * 16 + lo);
  }
  return {d, {}};
}

std::string HexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Hasher::Hasher(DigestAlgorithm algorithm) : algorithm_(algorithm), ctx_(EVP_MD_CTX_new()) {
  // Only out of memory makes these fail.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), evpOf(algorithm), nullptr) != 1) std::abort();
}

void Hasher::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Hasher::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1 ||
      EVP_DigestInit_ex(ctx_.get(), evpOf(algorithm_), nullptr) != 1) {
    std::abort();
  }
  return {reinterpret_cast<const char*>(out), n};
}

}  // namespace http
