#include "cmd/quayc/transfer/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "cmd/quayc/http/response_head.h"
#include "cmd/quayc/report/safe_text.h"
#include "cmd/quayc/transfer/request_headers.h"

namespace transfer {

namespace {

// The codes libcurl ends a transfer with when a header line or the whole
// head outgrows its buffers (a header line over 100 KB, say). Up to 8.5 it
// says CURLE_OUT_OF_MEMORY, with no detail: a lack of memory as such is far
// less likely in a small transfer than a server that sends such a head.
bool headTooLarge(CURLcode code) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (code == CURLE_TOO_LARGE) return true;
#endif
  return code == CURLE_OUT_OF_MEMORY;
}

}  // namespace

CurlEasy NewRequest(const std::string& url, const CurlShare& share, char* errbuf,
                    const ConnectionLimits& limits) {
  EnsureCurlGlobalInit();
  CurlEasy h(curl_easy_init());
  if (!h) std::abort();  // out of memory
  CURL* c = h.get();
  errbuf[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Worker threads must not be interrupted by libcurl's signal-based timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only web schemes, for every request of a chain: a Location that names
  // file:// or another local scheme is refused before any request.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The file is the bytes of the body as sent: no Accept-Encoding is asked
  // for, and neither a Content-Encoding nor a Transfer-Encoding such as
  // gzip is decoded (a server could otherwise turn a few KiB on the wire
  // into GiB on disk). Chunked framing is still removed: it is framing, not
  // content, and libcurl does that apart from the decoders skipped here.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy tunnel's own "200 Connection established" must not be taken
  // for the server's answer by the header callbacks.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, share.get());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  // HTTP/2 when TLS negotiates it, HTTP/1.1 otherwise.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // No time limit on a transfer as a whole, but a connection attempt gives up
  // in time, and a connection that moves nothing for the stall time is
  // dropped so the next pass can resume instead of hanging forever.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.Connect.count()));
  if (limits.Stall.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.Stall.count()));
  }
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  // Trust roots: the system's, unless SSL_CERT_FILE / SSL_CERT_DIR name others.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    // Refused where the TLS library reads no folder of roots (Schannel):
    // TrustRootsWarning has said so once.
    (void)curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  }
  return h;
}

core::Error CheckScheme(std::string_view url) {
  auto colon = url.find("://");
  std::string scheme =
      http::LowerAscii(colon == std::string_view::npos ? "" : url.substr(0, colon));
  if (scheme == "http" || scheme == "https") return {};
  return core::Errorf("unsupported protocol scheme {}", report::QuoteRemote(scheme));
}

core::Error CheckUrl(const std::string& url) {
  if (url.find("://") == std::string::npos) {
    return core::Error::New("the URL does not start with http:// or https://");
  }
  if (core::Error err = CheckScheme(url)) return err;
  CurlUrl u(curl_url());
  if (!u) std::abort();  // out of memory
  // libcurl reads a request's URL with these flags, and fails the request
  // when it has no host.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  char* host = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  curl_free(host);
  if (rc != CURLUE_OK) return core::Errorf("the URL does not parse ({})", curl_url_strerror(rc));
  return {};
}

bool StartsOnHttps(std::string_view url) {
  auto colon = url.find("://");
  return colon != std::string_view::npos && http::LowerAscii(url.substr(0, colon)) == "https";
}

Redirect RedirectTarget(const std::string& from, const std::string& location,
                        const std::string& start) {
  CurlUrl u(curl_url());
  if (!u) std::abort();  // out of memory
  // The flags libcurl follows a Location with: spaces and other bytes a URL
  // may not hold are encoded rather than refused.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0);
  if (rc == CURLUE_OK) {
    rc =
        curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  }
  char* target = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &target, 0);
  if (rc != CURLUE_OK) {
    return {"",
            core::Errorf("The redirect target URL could not be parsed: {}", curl_url_strerror(rc))};
  }
  std::string to = target;
  curl_free(target);
  // A chain that starts on HTTPS stays on HTTPS: the user asked for a
  // verified download, and a redirect to http:// would quietly drop that.
  const auto colon = to.find("://");
  if (StartsOnHttps(start) && colon != std::string::npos &&
      http::LowerAscii(to.substr(0, colon)) == "http") {
    return {"", core::Errorf("refused a redirect from https to {}: {}",
                             report::QuoteRemote(to.substr(0, colon)), report::RedactUrl(to))};
  }
  // The user's credentials are for the origin the user named, as the
  // credential headers are (see HeaderLines): every request to it carries
  // them, unless the Location names others, and no request elsewhere does.
  if (SameOrigin(start, to)) {
    CurlUrl first(curl_url());
    if (!first) std::abort();  // out of memory
    char* user = nullptr;
    if (curl_url_get(u.get(), CURLUPART_USER, &user, 0) == CURLUE_OK) {
      curl_free(user);
      return {std::move(to), {}};
    }
    if (curl_url_set(first.get(), CURLUPART_URL, start.c_str(), 0) != CURLUE_OK) {
      return {std::move(to), {}};
    }
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
      char* value = nullptr;
      if (curl_url_get(first.get(), part, &value, 0) == CURLUE_OK) {
        curl_url_set(u.get(), part, value, 0);
        curl_free(value);
      }
    }
  } else {
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  }
  if (curl_url_get(u.get(), CURLUPART_URL, &target, 0) == CURLUE_OK) {
    to = target;
    curl_free(target);
  }
  return {std::move(to), {}};
}

core::Error TooManyRedirects() {
  return core::Errorf("Maximum ({}) redirects followed", kMaxRedirects);
}

core::Error TransferError(CURLcode code, const char* errbuf) {
  std::string_view detail = errbuf != nullptr ? errbuf : "";
  detail = http::TrimBlanks(detail);
  if (detail.empty()) detail = curl_easy_strerror(code);
  if (headTooLarge(code)) {
    return core::Errorf("the answer's head was too large ({})", report::EscapeControls(detail));
  }
  return core::Error::New(report::EscapeControls(detail));
}

std::string TrustRootsWarning() {
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (dir == nullptr || *dir == '\0') return "";
  EnsureCurlGlobalInit();
  CurlEasy h(curl_easy_init());
  if (!h) std::abort();  // out of memory
  const CURLcode code = curl_easy_setopt(h.get(), CURLOPT_CAPATH, dir);
  if (code == CURLE_OK) return "";
  return fmt::format(
      "SSL_CERT_DIR is ignored: this build's TLS reads no folder of trust roots ({}); "
      "SSL_CERT_FILE names a file of them",
      curl_easy_strerror(code));
}

}  // namespace transfer
