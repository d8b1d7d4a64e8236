// Base64 decoding with the platform's own decoder: OpenSSL's on POSIX,
// CryptoAPI's on Windows. A free function, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The bytes of text, base64 of the standard alphabet padded with '=' to
// whole groups of four characters; nothing when it is not such a text.
// Callers check the alphabet themselves: what else one platform's decoder
// lets pass (white space) is not part of this contract.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace http
