// The HTTP client as the downloader uses it: libcurl easy handles set up like
// a default client (redirects, proxies from the environment, verified TLS,
// http and https only), and the parsing of response heads. An easy handle and
// a ResponseHead belong to one thread; the share handle is thread-safe.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quayc/curl_handle.h"
#include "util/core/error.h"

namespace quayc {

// At most ten requests per chain: the first and nine redirects.
inline constexpr long kMaxRedirects = 9;
// The worker's receive buffer: libcurl hands the write callback up to this
// many bytes at a time, written with one positional write. On a fast link
// 256 KiB takes about three receive calls where 1 MiB takes one, which costs
// little next to copying the bytes, for a quarter of the memory per
// connection (bench/RESULTS.md).
inline constexpr long kBufferSize = 256L << 10;

// An easy handle for url with the client's defaults. errbuf (CURL_ERROR_SIZE
// bytes) receives libcurl's detailed error text; it must outlive the handle.
CurlEasy NewRequest(const std::string& url, const CurlShare& share, char* errbuf);

// No error when url starts with http:// or https:// (in any letter case);
// otherwise "unsupported protocol scheme "<scheme>"".
core::Error CheckScheme(std::string_view url);

// True when url's scheme is https (in any letter case).
bool StartsOnHttps(std::string_view url);

// The error of a transfer that started on https:// (startUrl) and ended
// with code because libcurl refused to follow a redirect to another scheme:
// "refused a redirect from https to "http": <target>", the target redacted.
// No error for any other failure.
core::Error RedirectRefused(CURL* easy, std::string_view startUrl, CURLcode code);

// The error text of a failed transfer: libcurl's detail when it gave one,
// else the code's generic text, with control characters escaped. A head
// too large for libcurl is said to be so, libcurl's text in parentheses
// ("the answer's head was too large (Out of memory)").
core::Error TransferError(CURLcode code, const char* errbuf);

// The head of the response being received. Fed one header line at a time by
// a header callback; the first line, and the first after a blank line (the
// next response of a redirect chain), is the status line and starts over.
class ResponseHead {
 public:
  enum class Line { kStatus, kField, kEnd };
  Line Feed(std::string_view line);

  long Status() const { return status_; }
  // The status as the HTTP library read it for this response (fed right
  // after the status line): where it differs from the parsed one, it wins
  // and the reason phrase is dropped.
  void SetStatus(long status);
  // "HTTP 404 Not Found": the status and its reason, the server's reason
  // (escaped) when it sent one, else the standard phrase.
  std::string StatusText() const;
  // The first value of a field (name matched without regard to case).
  std::optional<std::string> Field(std::string_view name) const;
  // True once the blank line ending a head that libcurl will not follow
  // (anything but a 1xx, or a 3xx with a Location) has been fed.
  bool FinalEnd() const { return final_; }

 private:
  long status_ = 0;
  std::string reason_;
  std::string fields_;  // "name: value\n" lines as received, names lower-cased
  bool final_ = false;
  bool atStart_ = true;  // the next line is a status line
};

struct ContentRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t total = -1;  // -1 for "*"
};

// "bytes a-b/total" or "bytes a-b/*"; nothing when it does not parse or a > b.
std::optional<ContentRange> ParseContentRange(std::string_view value);

// The standard reason phrase of a status code ("" when unknown).
std::string_view ReasonPhrase(long status);

}  // namespace quayc
