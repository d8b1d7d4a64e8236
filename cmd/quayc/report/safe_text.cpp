#include "cmd/quayc/report/safe_text.h"

#include <fmt/format.h>

#include "util/scribe/utf8.h"

namespace report {

namespace {

enum class backslash { kEscape, kKeep };

bool isBidiControl(char32_t rune) {
  return (rune >= 0x202A && rune <= 0x202E) || (rune >= 0x2066 && rune <= 0x2069) ||
         rune == 0x200E || rune == 0x200F || rune == 0x061C;
}

// Appends text to out with control characters and stray bytes escaped;
// quoteMarks escapes '"' too.
void appendEscaped(std::string& out, std::string_view text, backslash bs, bool quoteMarks) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\x{:02x}", c);
      } else if ((c == '\\' && bs == backslash::kEscape) || (quoteMarks && c == '"')) {
        out += '\\';
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    auto [rune, width] = scribe::DecodeRune(text.substr(i));
    if (rune == scribe::ReplacementCharacter && width == 1) {
      // Not UTF-8: a lone 0x80-0x9f byte is a C1 control on an 8-bit
      // terminal (0x9b starts a CSI), and no other stray byte is text.
      out += fmt::format("\\x{:02x}", c);
    } else if ((rune >= 0x80 && rune <= 0x9f) || isBidiControl(rune)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
    } else {
      out.append(text.substr(i, width));
    }
    i += width;
  }
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, backslash::kEscape, false);
  return out;
}

std::string EscapeMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, backslash::kKeep, false);
  return out;
}

bool HoldsControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto [rune, width] = scribe::DecodeRune(text.substr(i));
    if (rune == scribe::ReplacementCharacter && width == 1) {
      if (c <= 0x9f) return true;
    } else if (rune <= 0x9f) {
      return true;
    }
    i += width;
  }
  return false;
}

bool HoldsBidiControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [rune, width] = scribe::DecodeRune(text.substr(i));
    if (isBidiControl(rune)) return true;
    i += width;
  }
  return false;
}

std::string QuoteRemote(std::string_view text) {
  std::string out = "\"";
  appendEscaped(out, text, backslash::kEscape, true);
  out += '"';
  return out;
}

namespace {

// Where the user-info of url may begin (see RedactUrl).
std::size_t authorityStart(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) return scheme + 3;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !isAlpha(url[0])) return 0;
  std::size_t i = 1;
  while (i < url.size() && (isAlpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i == url.size() || url[i] != ':') return 0;
  ++i;
  while (i < url.size() && url[i] == '/') ++i;
  return i;
}

// url with the secret of its user-info replaced, not yet escaped.
std::string redacted(std::string_view url) {
  const std::size_t authority = authorityStart(url);
  std::size_t end = url.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = url.size();
  std::string_view auth = url.substr(authority, end - authority);
  auto at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = auth.substr(0, at);
  auto colon = userinfo.find(':');
  std::string out(url.substr(0, authority));
  if (colon != std::string_view::npos) {
    out += userinfo.substr(0, colon);
    out += ":***";
  } else {
    out += "***";
  }
  out += url.substr(authority + at);
  return out;
}

}  // namespace

std::string RedactUrl(std::string_view url) { return EscapeControls(redacted(url)); }

std::string BareUrl(std::string_view url) {
  const std::size_t authority = authorityStart(url);
  std::size_t hostEnd = url.find_first_of("/?#", authority);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  std::string_view auth = url.substr(authority, hostEnd - authority);
  std::string out(url.substr(0, authority));
  const auto at = auth.rfind('@');
  out += at == std::string_view::npos ? auth : auth.substr(at + 1);
  std::string_view rest = url.substr(hostEnd);
  rest = rest.substr(0, rest.find_first_of("?#"));
  out += rest;
  return EscapeControls(out);
}

std::string QuoteUrl(std::string_view url) { return QuoteRemote(redacted(url)); }

}  // namespace report
