/*
 * Parses a header value such as "attachment; filename=a.txt" into a lower-cased type and a map of
 * decoded parameters. The consume functions take the text by reference and cut off the front what
 * they have read, so the parameters are walked once from left to right. Those with a star in their
 * name wait in a separate map until the text ends, since their pieces may come in any order. They
 * are then decoded, joined and written over a plain parameter of the same base name.
 */
#include "cmd/quayc/http/media_type.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace http {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool isTSpecial(char c) {
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) != std::string_view::npos;
}

// The cast keeps bytes from 0x80 up from comparing as negative numbers; they are refused, as are
// blanks and controls.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Splits off the leading token; the rest starts at the first non-token byte.
std::string_view consumeToken(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  std::string_view token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

// A token or a quoted string. In a quoted string a backslash escapes only a
// special character, so Windows paths such as "C:\dir\f" keep their
// backslashes. Returns false (v unchanged) for an unterminated string or a
// raw line break inside it.
bool consumeValue(std::string_view& v, std::string& value) {
  if (v.empty()) return false;
  if (v.front() != '"') {
    std::string_view t = consumeToken(v);
    value.assign(t);
    return !t.empty();
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      value = std::move(out);
      v.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out += c;
  }
  return false;
}

// "; name=value"; on failure returns false and leaves v where it stopped.
bool consumeParam(std::string_view& v, std::string& name, std::string& value) {
  // The steps work on the copy s, and v moves on just before the successful return. After a
  // failure the caller can therefore still see the semicolon in v and tell a trailing one from a
  // broken parameter.
  std::string_view s = trimLeft(v);
  if (s.empty() || s.front() != ';') return false;
  s = trimLeft(s.substr(1));
  std::string_view n = consumeToken(s);
  if (n.empty()) return false;
  s = trimLeft(s);
  if (s.empty() || s.front() != '=') return false;
  s = trimLeft(s.substr(1));
  if (!consumeValue(s, value)) return false;
  name = lower(n);
  v = s;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes 'f' (0x66), which gives 15.
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two digits must follow the percent sign: "%41" gives 4 * 16 + 1 = 65, the letter A, while
    // "%4" at the end fails the whole value.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded-value, charset US-ASCII or UTF-8.
std::optional<std::string> decodeExtended(std::string_view v) {
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  // The language between the two quotes may be empty and is skipped: UTF-8'en'a%20b decodes to "a
  // b".
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = lower(v.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentDecode(v.substr(q2 + 1));
}

// The type is one token, or token "/" token.
bool validType(std::string_view t) {
  std::string_view s = t;
  if (consumeToken(s).empty()) return false;
  if (s.empty()) return true;
  if (s.front() != '/') return false;
  s.remove_prefix(1);
  if (consumeToken(s).empty()) return false;
  return s.empty();
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view text) {
  MediaType mt;
  std::size_t semi = text.find(';');
  std::string_view base = text.substr(0, semi);
  mt.type = lower(trim(base));
  if (!validType(mt.type)) return std::nullopt;

  // Plain parameters land in params; starred ones ("name*", "name*0",
  // "name*1*") are collected per base name and stitched together after.
  std::map<std::string, std::map<std::string, std::string>> starred;
  // Starts at the semicolon itself, which consumeParam expects, or is empty when there are no
  // parameters.
  std::string_view v = text.substr(base.size());
  for (;;) {
    v = trimLeft(v);
    if (v.empty()) break;
    std::string name, value;
    if (!consumeParam(v, name, value)) {
      if (trim(v) == ";") break;  // a trailing semicolon is tolerated
      return std::nullopt;
    }
    std::map<std::string, std::string>* target = &mt.params;
    // The inner map keeps the full name, stars and number included: "filename*0*" is stored under
    // "filename" as "filename*0*". The stitching below needs it to tell encoded pieces from plain
    // ones.
    if (auto star = name.find('*'); star != std::string::npos) {
      target = &starred[name.substr(0, star)];
    }
    // Repeating a name with the same value is harmless; a different value leaves no way to choose,
    // so the whole text is refused.
    if (auto it = target->find(name); it != target->end() && it->second != value) {
      return std::nullopt;
    }
    (*target)[name] = value;
  }

  for (const auto& [key, pieces] : starred) {
    // The unnumbered form "name*" wins over numbered pieces. If it does not decode, a plain
    // parameter of that name stays as it was.
    if (auto single = pieces.find(key + "*"); single != pieces.end()) {
      if (auto decoded = decodeExtended(single->second)) mt.params[key] = *decoded;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces are looked up by number, not by their order in the text, and the first gap ends the
    // value: with *0, *1 and *3 present, *3 is left out. If piece 0 is absent, valid stays false
    // and a plain parameter is kept.
    for (int n = 0;; ++n) {
      std::string plain = fmt::format("{}*{}", key, n);
      if (auto p = pieces.find(plain); p != pieces.end()) {
        valid = true;
        joined += p->second;
        continue;
      }
      auto e = pieces.find(plain + "*");
      if (e == pieces.end()) break;
      valid = true;
      // The charset and language prefix stands in piece 0; later encoded pieces are
      // percent-encoded text alone.
      if (n == 0) {
        if (auto decoded = decodeExtended(e->second)) joined += *decoded;
      } else if (auto decoded = percentDecode(e->second)) {
        joined += *decoded;
      }
    }
    if (valid) mt.params[key] = joined;
  }
  return mt;
}

}  // namespace http
