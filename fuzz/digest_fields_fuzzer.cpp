// The digest fields a server sends: Repr-Digest and Content-Digest
// (structured-field dictionaries) and the legacy Digest. Whatever the text,
// every digest taken has its algorithm's length, and every text that may
// reach a log line holds no control character.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/quayc/http/digest_fields.h"
#include "fuzz/check.h"

namespace {

bool plain(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

void check(const http::DigestField& field) {
  for (const http::ExpectedDigest& d : field.Digests) {
    fuzz::Check(d.Value.size() == http::DigestSize(d.Algorithm),
                "a digest has its algorithm's length");
    fuzz::Check(plain(d.Source), "a digest's source is plain text");
  }
  for (const std::string& why : field.Ignored) {
    fuzz::Check(plain(why), "a reason for leaving a digest out is plain text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(http::ParseDigestField("Repr-Digest", text));
  check(http::ParseLegacyDigest(text));
  return 0;
}
