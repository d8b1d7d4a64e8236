/*
 * Decodes base64 through CryptoAPI in two calls: one for the size, one for the bytes.
 */
#include <windows.h>
// wincrypt.h needs the types windows.h declares.
#include <wincrypt.h>

#include <limits>

#include "cmd/quayc/http/base64.h"

namespace http {

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > std::numeric_limits<DWORD>::max() / 4 * 3) {
    return std::nullopt;
  }
  // CryptStringToBinaryA takes a length of zero to mean a null-terminated string, so an empty text
  // must not reach it.
  if (text.empty()) return std::string();
  const auto length = static_cast<DWORD>(text.size());
  DWORD n = 0;
  if (!::CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                              nullptr)) {
    return std::nullopt;
  }
  std::string out(n, '\0');
  if (!::CryptStringToBinaryA(text.data(), length, CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(out.data()), &n, nullptr, nullptr)) {
    return std::nullopt;
  }
  // n now holds the count of bytes written.
  out.resize(n);
  return out;
}

}  // namespace http
