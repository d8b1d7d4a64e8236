// The settings every request of a run shares: a libcurl easy handle set up
// like a default client (proxies from the environment, verified TLS, http
// and https only), the rule a redirect is followed by, and the wording of
// failures. An easy handle belongs to one thread; the share handle is
// thread-safe.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

#include "cmd/quayc/transfer/curl_handle.h"
#include "util/core/error.h"

namespace transfer {

// At most ten requests per chain: the first and nine redirects.
inline constexpr int kMaxRedirects = 9;
// libcurl's receive buffer per connection: it reads up to this many bytes
// from the socket at a time (and hands them to the write callback in chunks
// of at most 16 KiB). On a fast link 256 KiB takes about three receive
// calls where 1 MiB takes one, which costs little next to copying the
// bytes, for a quarter of the memory per connection (bench/RESULTS.md).
inline constexpr long kBufferSize = 256L << 10;

// How long libcurl waits for a connection, and lets one bring nothing,
// before it gives up on it.
struct ConnectionLimits {
  // A connection attempt, TCP and TLS, gives up after this, and the request
  // fails (a probe is tried again after the pause between passes). Ten
  // seconds let three lost SYNs be sent again (at 1, 3 and 7 s) and a TLS
  // handshake take several round trips of a slow path. A new connection of
  // a download with others that bring bytes is given up sooner, as a stall
  // (see StallWatch).
  std::chrono::seconds Connect{10};
  // A connection that brings nothing at all for this long is dropped,
  // whatever the others do (0: never): the last resort of a download with
  // one connection, or of one whose connections all went quiet at once.
  std::chrono::seconds Stall{60};
};

// An easy handle for url with the client's defaults. It follows no redirect
// itself: the transfer follows each one (RedirectTarget), so that it decides
// what every request of a chain carries. errbuf (CURL_ERROR_SIZE bytes)
// receives libcurl's detailed error text; it must outlive the handle.
CurlEasy NewRequest(const std::string& url, const CurlShare& share, char* errbuf,
                    const ConnectionLimits& limits = {});

// Where a redirect leads: location (a Location field's value) resolved
// against the URL that was answered with it, from, as libcurl resolves it.
// A target of the origin the chain began at (start) carries start's user
// name and password unless it names its own; a target of another origin
// carries none. Refused, with the error a chain ends
// with: a location that does not parse ("The redirect target URL could not
// be parsed: <reason>"), and a chain that started on https and would go on
// over http ("refused a redirect from https to "http": <target, redacted>").
// Other schemes are left to libcurl, which refuses all but http and https
// without a request.
struct Redirect {
  std::string Url;
  core::Error Err;
};
Redirect RedirectTarget(const std::string& from, const std::string& location,
                        const std::string& start);

// The error of a chain that would need more than kMaxRedirects redirects.
core::Error TooManyRedirects();

// No error when url starts with http:// or https:// (in any letter case);
// otherwise "unsupported protocol scheme "<scheme>"".
core::Error CheckScheme(std::string_view url);

// Why url can never be fetched, or no error: it does not start with
// http:// or https:// ("the URL does not start with http:// or https://"),
// names another scheme (CheckScheme's error), or does not parse as a
// request's URL, a host included ("the URL does not parse (<libcurl's
// reason>)").
core::Error CheckUrl(const std::string& url);

// True when url's scheme is https (in any letter case).
bool StartsOnHttps(std::string_view url);

// The error text of a failed transfer: libcurl's detail when it gave one,
// else the code's generic text, with control characters escaped. A head
// too large for libcurl is said to be so, libcurl's text in parentheses
// ("the answer's head was too large (Out of memory)").
core::Error TransferError(CURLcode code, const char* errbuf);

// What to tell the user, once, of the trust roots the environment names:
// SSL_CERT_DIR names a folder of them, which a TLS library that reads no
// such folder (Schannel, that of the Windows build) refuses, so they are
// not used. Empty when there is nothing to say.
std::string TrustRootsWarning();

}  // namespace transfer
