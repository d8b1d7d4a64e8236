#include "cmd/quayc/transfer/request_headers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "cmd/quayc/http/response_head.h"
#include "cmd/quayc/report/safe_text.h"
#include "cmd/quayc/transfer/curl_handle.h"

namespace transfer {

namespace {

// The characters of an HTTP token besides letters and digits.
constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";

bool isToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kTokenMarks.find(c) != std::string_view::npos;
  });
}

// Headers whose value follows from the request rapt makes: the range and
// its validator, where it is sent, how its body is framed and the
// connection's fate. A second value would contradict rapt's own.
bool ownedByTheDownloader(std::string_view name) {
  static constexpr std::array<std::string_view, 6> owned = {
      "range", "if-range", "host", "content-length", "transfer-encoding", "connection"};
  const std::string lower = http::LowerAscii(name);
  return std::find(owned.begin(), owned.end(), lower) != owned.end();
}

// The scheme, host and port of url, lower-cased; nothing when it does not
// parse.
std::optional<std::array<std::string, 3>> originOf(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::array<std::string, 3> origin;
  const std::array<CURLUPart, 3> parts = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    char* part = nullptr;
    if (curl_url_get(u.get(), parts[i], &part, CURLU_DEFAULT_PORT) != CURLUE_OK) {
      return std::nullopt;
    }
    origin[i] = http::LowerAscii(part);
    curl_free(part);
  }
  return origin;
}

}  // namespace

std::string ParseHeader(std::string_view text, Header& header) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return "a header is written \"Name: value\"";
  const std::string_view name = text.substr(0, colon);
  // The name is said only once it is known to be a plain token.
  if (name.empty()) return "the header has no name";
  if (report::HoldsControl(name))
    return "the header's name holds a control character or a line break";
  if (!isToken(name)) {
    return fmt::format("a header's name holds only letters, digits and {}", kTokenMarks);
  }
  const std::string_view value = http::TrimBlanks(text.substr(colon + 1));
  if (report::HoldsControl(text.substr(colon + 1))) {
    return fmt::format("the value of header \"{}\" holds a control character or a line break",
                       name);
  }
  if (ownedByTheDownloader(name)) return fmt::format("header \"{}\" is set by rapt itself", name);
  header = Header{std::string(name), std::string(value)};
  return "";
}

bool IsCredential(std::string_view name) {
  const std::string lower = http::LowerAscii(name);
  return lower == "authorization" || lower == "cookie" || lower == "proxy-authorization";
}

std::vector<std::string> HeaderLines(const std::vector<Header>& headers, bool toFirstOrigin) {
  std::vector<std::string> lines;
  for (const Header& h : headers) {
    if (!toFirstOrigin && IsCredential(h.Name)) continue;
    lines.push_back(h.Value.empty() ? h.Name + ";" : h.Name + ": " + h.Value);
  }
  return lines;
}

bool SameOrigin(const std::string& a, const std::string& b) {
  const auto x = originOf(a);
  const auto y = originOf(b);
  return x && y && *x == *y;
}

}  // namespace transfer
