// Hasher through CNG (bcrypt.dll), Windows' own cryptography: it is part of
// the system, so there is nothing to build or ship beside rapt.exe; it is
// the FIPS-validated module Windows itself uses, and it has the same four
// algorithms with the same results as OpenSSL's EVP on POSIX.
#include <windows.h>
// bcrypt.h needs the types windows.h declares.
#include <bcrypt.h>

#include <cstdlib>
#include <utility>

#include "cmd/quayc/http/digest.h"

namespace http {

namespace {

bool ok(NTSTATUS status) { return status >= 0; }

// Owns one algorithm provider of CNG. Opening one loads the algorithm's
// tables, so each is opened once per process and shared: a provider may be
// used by several threads at once.
class algorithmProvider {
 public:
  explicit algorithmProvider(const wchar_t* id) noexcept {
    if (!ok(::BCryptOpenAlgorithmProvider(&handle_, id, nullptr, 0))) handle_ = nullptr;
  }
  algorithmProvider(const algorithmProvider&) = delete;
  algorithmProvider& operator=(const algorithmProvider&) = delete;
  ~algorithmProvider() {
    if (handle_ != nullptr) ::BCryptCloseAlgorithmProvider(handle_, 0);
  }
  BCRYPT_ALG_HANDLE get() const noexcept { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

BCRYPT_ALG_HANDLE providerOf(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5: {
      static const algorithmProvider md5(BCRYPT_MD5_ALGORITHM);
      return md5.get();
    }
    case DigestAlgorithm::kSha1: {
      static const algorithmProvider sha1(BCRYPT_SHA1_ALGORITHM);
      return sha1.get();
    }
    case DigestAlgorithm::kSha256: break;
    case DigestAlgorithm::kSha512: {
      static const algorithmProvider sha512(BCRYPT_SHA512_ALGORITHM);
      return sha512.get();
    }
  }
  static const algorithmProvider sha256(BCRYPT_SHA256_ALGORITHM);
  return sha256.get();
}

// A new hash object of the provider; CNG allocates its memory itself.
BCRYPT_HASH_HANDLE newHash(DigestAlgorithm algorithm) {
  BCRYPT_ALG_HANDLE provider = providerOf(algorithm);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (provider == nullptr || !ok(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) {
    std::abort();
  }
  return hash;
}

}  // namespace

// Owns one hash object.
struct Hasher::Context {
  BCRYPT_HASH_HANDLE hash = nullptr;
  explicit Context(BCRYPT_HASH_HANDLE h) noexcept : hash(h) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

void Hasher::freeContext::operator()(Context* ctx) const noexcept { delete ctx; }

Hasher::Hasher(DigestAlgorithm algorithm)
    : algorithm_(algorithm), ctx_(new Context(newHash(algorithm))) {}

void Hasher::Update(std::string_view bytes) {
  // BCryptHashData takes a ULONG length; larger spans go in pieces.
  constexpr std::size_t maxPiece = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const std::size_t piece = std::min(bytes.size(), maxPiece);
    // CNG's input is not const-qualified, but it is only read.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (!ok(::BCryptHashData(ctx_->hash, data, static_cast<ULONG>(piece), 0))) std::abort();
    bytes.remove_prefix(piece);
  }
}

std::string Hasher::Final() {
  std::string out(DigestSize(algorithm_), '\0');
  if (!ok(::BCryptFinishHash(ctx_->hash, reinterpret_cast<PUCHAR>(out.data()),
                             static_cast<ULONG>(out.size()), 0))) {
    std::abort();
  }
  // A finished hash object takes no more data: a new one starts over.
  ctx_.reset(new Context(newHash(algorithm_)));
  return out;
}

}  // namespace http
