// Digests of the file's bytes: the algorithms rapt computes (md5, sha1,
// sha256, sha512; through OpenSSL's EVP on POSIX, the system's CNG on
// Windows), a digest expected of some bytes and where it came from, the
// -checksum option's text, and Hasher, the RAII owner of one digest context.
// Plain values and free functions; a Hasher belongs to one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/core/error.h"

namespace http {

enum class DigestAlgorithm { kMd5, kSha1, kSha256, kSha512 };

// The name the -checksum option and the log give an algorithm: "sha256".
std::string_view AlgorithmName(DigestAlgorithm algorithm);
// The length of its digests in bytes.
std::size_t DigestSize(DigestAlgorithm algorithm);

// A digest the file, or a range of it, must have.
struct ExpectedDigest {
  DigestAlgorithm Algorithm = DigestAlgorithm::kSha256;
  std::string Value;  // the digest's bytes
  // Who expects it, as the log names it: "-checksum", "Repr-Digest",
  // "Content-Digest" or "Digest", with the algorithm as that source wrote
  // it ("Repr-Digest sha-256").
  std::string Source;
  friend bool operator==(const ExpectedDigest&, const ExpectedDigest&) = default;
};

// "ALGO:HEX", the -checksum option's value: an algorithm name (in any letter
// case) and its digest in hexadecimal of the algorithm's length. An error
// says what is wrong with the text.
std::pair<ExpectedDigest, core::Error> ParseChecksum(std::string_view text);

// bytes in lower-case hexadecimal.
std::string HexOf(std::string_view bytes);

// One running digest. Only a lack of memory makes one fail, which ends the
// process.
class Hasher {
 public:
  explicit Hasher(DigestAlgorithm algorithm);
  DigestAlgorithm Algorithm() const { return algorithm_; }
  void Update(std::string_view bytes);
  // The digest of everything given; the hasher then starts over.
  std::string Final();

 private:
  // The platform's digest context, defined by its source file.
  struct Context;
  struct freeContext {
    void operator()(Context* ctx) const noexcept;
  };
  DigestAlgorithm algorithm_;
  std::unique_ptr<Context, freeContext> ctx_;
};

}  // namespace http
