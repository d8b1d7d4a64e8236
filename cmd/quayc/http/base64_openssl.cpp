/*
 * Decodes whole groups of base64 characters with EVP_DecodeBlock, then cuts off the bytes that
 * stand for padding.
 */
#include <openssl/evp.h>

#include <limits>

#include "cmd/quayc/http/base64.h"

namespace http {

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > std::numeric_limits<int>::max() / 4 * 3) {
    return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding's places as zero bytes.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Keeps the unsigned subtraction below from wrapping around.
  if (static_cast<std::size_t>(n) < pad) return std::nullopt;
  // For "TQ==" n is 3 and pad is 2, which leaves the one byte "M".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace http
