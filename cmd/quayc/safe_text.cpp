#include "cmd/quayc/safe_text.h"

#include <fmt/format.h>

namespace quayc {

namespace {

void appendEscaped(std::string& out, std::string_view text, bool quoteMarks) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u00{:02x}", static_cast<unsigned char>(text[++i]));
    } else if (c == '\\' || (quoteMarks && c == '"')) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

std::string QuoteRemote(std::string_view text) {
  std::string out = "\"";
  appendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string RedactUrl(std::string_view url) {
  std::string out;
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    std::size_t authority = scheme + 3;
    std::size_t end = url.find_first_of("/?#", authority);
    if (end == std::string_view::npos) end = url.size();
    std::string_view auth = url.substr(authority, end - authority);
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      auto colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        std::string redacted(url.substr(0, authority));
        redacted += userinfo.substr(0, colon);
        redacted += ":***";
        redacted += url.substr(authority + at);
        return EscapeControls(redacted);
      }
    }
  }
  return EscapeControls(url);
}

}  // namespace quayc
