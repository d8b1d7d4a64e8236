/*
 * Collects a response head line by line and turns it into typed values. Feed starts afresh at a
 * status line, appends fields to one text buffer as "name:value" lines, and at the blank line has
 * parseFields derive the body length, ranges, identity and digests from that buffer. Those derived
 * values therefore describe the current response only after Feed has returned kEnd. In a chain of
 * redirects or 1xx answers, the next status line discards what the previous response left. The
 * free functions parse single values and keep no state.
 */
#include "cmd/quayc/http/response_head.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "cmd/quayc/report/safe_text.h"

namespace http {

namespace {

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Succeeds only if the whole text is one unsigned number that fits: "42x", "+42" and a value past
// the 64-bit limit are refused. The result counts only when true is returned, since "42x" still
// leaves 42 in out.
bool parseInt64(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Line ends are cut at the back, so the line "\r\n" becomes empty, which is how Feed recognises
// the end of a head.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

ResponseHead::Line ResponseHead::Feed(std::string_view line) {
  std::string_view t = TrimBlanks(line);
  // Only the first line of a response is its status line; a later line
  // that merely looks like one is a (malformed) field.
  if (atStart_ && t.rfind("HTTP/", 0) == 0) {
    *this = ResponseHead();
    // Must follow the assignment above, which overwrites atStart_ along with everything else.
    atStart_ = false;
    // "HTTP/1.1 206 Partial Content" or "HTTP/2 206"
    auto sp = t.find(' ');
    // In "HTTP/2 206" there is no second space: the code is then the whole rest, "206", and the
    // reason stays empty. A code that is not a number becomes status 0.
    std::string_view rest = sp == std::string_view::npos ? "" : t.substr(sp + 1);
    auto sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    std::int64_t v = 0;
    status_ = parseInt64(code, v) ? static_cast<long>(v) : 0;
    reason_ = sp2 == std::string_view::npos ? "" : std::string(TrimBlanks(rest.substr(sp2 + 1)));
    return Line::kStatus;
  }
  if (t.empty()) {
    // The next line starts the next response of the chain (after a 1xx or
    // a redirect), if any.
    atStart_ = true;
    // A 3xx answer with a Location is taken as a step to another response, so it is not final; a
    // 304 without one is. Field reads the raw buffer, so this works before parseFields has run.
    bool followed = (status_ >= 300 && status_ < 400 && Field("location").has_value());
    final_ = status_ >= 200 && !followed;
    parseFields();
    return Line::kEnd;
  }
  atStart_ = false;
  auto colon = t.find(':');
  // A line without a colon is not stored, yet it is still reported as kField. The newline added to
  // each stored entry is what lines() later splits on.
  if (colon != std::string_view::npos) {
    fields_ += LowerAscii(t.substr(0, colon));
    fields_ += ':';
    fields_ += TrimBlanks(t.substr(colon + 1));
    fields_ += '\n';
  }
  return Line::kField;
}

// A reason belongs to the status it came with, so a changed status drops it and StatusText falls
// back to the standard phrase. Whether the head is final and its parsed fields stay as they were.
void ResponseHead::SetStatus(long status) {
  if (status == status_) return;
  status_ = status;
  reason_.clear();
}

// The views returned point into fields_, so they are good only until the next Feed changes it.
std::vector<std::string_view> ResponseHead::lines(std::string_view name) const {
  // The colon in the key, and matching at the line's start alone, keep "digest" from finding
  // "repr-digest" or a longer name that begins with "digest".
  const std::string key = LowerAscii(name) + ":";
  std::vector<std::string_view> values;
  std::size_t pos = 0;
  while (pos < fields_.size()) {
    std::size_t eol = fields_.find('\n', pos);
    std::string_view line(fields_.data() + pos, eol - pos);
    if (line.rfind(key, 0) == 0) values.push_back(line.substr(key.size()));
    pos = eol + 1;
  }
  return values;
}

// Joins repeated lines in the order received, so "a" and "b" on two lines read as "a, b". That
// suits list fields; for a field with one value use Single.
std::optional<std::string> ResponseHead::Field(std::string_view name) const {
  const std::vector<std::string_view> values = lines(name);
  if (values.empty()) return std::nullopt;
  std::string value(values.front());
  for (std::size_t i = 1; i < values.size(); ++i) {
    value += ", ";
    value += values[i];
  }
  return value;
}

// For fields that hold one value: lines that repeat it count as one, and lines that disagree give
// nothing, because neither can be preferred.
std::optional<std::string> ResponseHead::Single(std::string_view name) const {
  const std::vector<std::string_view> values = lines(name);
  if (values.empty()) return std::nullopt;
  for (std::string_view v : values) {
    if (TrimBlanks(v) != TrimBlanks(values.front())) return std::nullopt;
  }
  return std::string(values.front());
}

void ResponseHead::parseFields() {
  length_ = ReadBodyLength(Field("content-length"), Field("transfer-encoding"));
  const std::optional<std::string> range = Field("content-range");
  range_ = range ? ParseContentRange(*range) : std::nullopt;
  unsatisfied_ = range ? ParseUnsatisfiedRange(*range) : std::nullopt;
  id_ = Identity::From(Single("etag"), Single("last-modified"));
  // Cleared first, because the lines below assign only those fields that are present.
  digests_ = DigestFields{};
  if (auto v = Field("repr-digest")) digests_.Repr = ParseDigestField("Repr-Digest", *v);
  if (auto v = Field("content-digest")) digests_.Content = ParseDigestField("Content-Digest", *v);
  if (auto v = Field("digest")) digests_.Legacy = ParseLegacyDigest(*v);
}

// The reason comes from the server, so its control characters are escaped before it goes into a
// message.
std::string ResponseHead::StatusText() const {
  std::string_view reason = reason_;
  if (reason.empty()) reason = ReasonPhrase(status_);
  if (reason.empty()) return fmt::format("HTTP {}", status_);
  return fmt::format("HTTP {} {}", status_, report::EscapeControls(reason));
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = TrimBlanks(value);
  if (value.rfind("bytes ", 0) != 0) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  std::int64_t first = 0, last = 0;
  if (!parseInt64(TrimBlanks(value.substr(0, dash)), first) ||
      !parseInt64(TrimBlanks(value.substr(dash + 1, slash - dash - 1)), last) || first > last ||
      last == std::numeric_limits<std::int64_t>::max()) {
    // A last byte at the largest offset leaves no end to name.
    return std::nullopt;
  }
  ContentRange r{SpanOf(Range{first, last}), std::nullopt};
  std::string_view total = TrimBlanks(value.substr(slash + 1));
  if (total != "*") {
    std::int64_t n = 0;
    // Offsets count from 0, so a last byte of 99 needs a total of at least 100: "bytes 0-99/99"
    // contradicts itself and is refused.
    if (!parseInt64(total, n) || n <= last) return std::nullopt;
    r.Total = n;
  }
  return r;
}

std::optional<std::int64_t> ParseUnsatisfiedRange(std::string_view value) {
  value = TrimBlanks(value);
  if (value.rfind("bytes */", 0) != 0) return std::nullopt;
  std::int64_t total = 0;
  if (!parseInt64(TrimBlanks(value.substr(8)), total)) return std::nullopt;
  return total;
}

// Empty for a status not listed, which StatusText then shows as the number alone, such as "HTTP
// 599".
std::string_view ReasonPhrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

BodyLength ReadBodyLength(std::optional<std::string_view> contentLength,
                          std::optional<std::string_view> transferEncoding) {
  BodyLength out;
  // A Transfer-Encoding overrides Content-Length, which is then not even checked: neither Declared
  // nor Invalid is set, the same as when no length was sent.
  if (transferEncoding || !contentLength) return out;
  // Every member of the list, each line's and each one's of "42, 42", is
  // the same decimal number.
  std::optional<std::int64_t> length;
  std::string_view rest = *contentLength;
  for (;;) {
    const std::size_t comma = rest.find(',');
    std::int64_t v = 0;
    const std::string_view member = TrimBlanks(rest.substr(0, comma));
    // "42, 42" gives 42, while "42, 43" is invalid, and so is "42," because its last member is
    // empty. isDecimal catches signs and stray characters, parseInt64 a number too large for 64
    // bits.
    if (!isDecimal(member) || !parseInt64(member, v) || (length && *length != v)) {
      // At most the field's first 64 bytes are quoted: the line stays
      // short whatever the server sends.
      out.Invalid = core::Errorf("answer with an invalid Content-Length {}",
                                 report::QuoteRemote(contentLength->substr(0, 64)));
      return out;
    }
    length = v;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  out.Declared = length;
  return out;
}

}  // namespace http
