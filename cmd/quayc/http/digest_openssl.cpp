// Hasher through OpenSSL's EVP, the library libcurl's TLS already brings
// into the process on POSIX.
#include <openssl/evp.h>

#include <cstdlib>

#include "cmd/quayc/http/digest.h"

namespace http {

namespace {

// The pointers returned are OpenSSL's own static method tables, so the caller frees nothing.
const EVP_MD* evpOf(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5: return EVP_md5();
    case DigestAlgorithm::kSha1: return EVP_sha1();
    case DigestAlgorithm::kSha256: return EVP_sha256();
    case DigestAlgorithm::kSha512: return EVP_sha512();
  }
  // A value outside the four enumerators leaves the switch and gets SHA-256.
  return EVP_sha256();
}

}  // namespace

// Owns the EVP context through a raw pointer. Copying is deleted because two copies would free the
// same pointer twice.
struct Hasher::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

void Hasher::freeContext::operator()(Context* ctx) const noexcept { delete ctx; }

Hasher::Hasher(DigestAlgorithm algorithm) : algorithm_(algorithm), ctx_(new Context) {
  // Only out of memory makes these fail.
  if (ctx_->ctx == nullptr || EVP_DigestInit_ex(ctx_->ctx, evpOf(algorithm), nullptr) != 1)
    std::abort();
}

void Hasher::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

// Finishing closes the context, so it is initialised again with algorithm_ at once: the next
// Update starts a new message. n is the length OpenSSL wrote, such as 32 for SHA-256, and keeps
// the unused rest of out from entering the string.
std::string Hasher::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_->ctx, out, &n) != 1 ||
      EVP_DigestInit_ex(ctx_->ctx, evpOf(algorithm_), nullptr) != 1) {
    std::abort();
  }
  return {reinterpret_cast<const char*>(out), n};
}

}  // namespace http
