#include "cmd/quayc/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "cmd/quayc/program.h"
#include "cmd/quayc/safe_text.h"

namespace quayc {

namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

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

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool parseInt64(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

CurlEasy NewRequest(const std::string& url, const CurlShare& share, char* errbuf) {
  EnsureCurlGlobalInit();
  CurlEasy h(curl_easy_init());
  if (!h) std::abort();  // out of memory
  CURL* c = h.get();
  errbuf[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Worker threads must not be interrupted by libcurl's signal-based timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only web schemes, also after a redirect: libcurl would otherwise follow
  // a Location to file:// or other local schemes.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A chain that starts on HTTPS stays on HTTPS: the user asked for a
  // verified download, and a redirect to http:// would quietly drop that.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, StartsOnHttps(url) ? "https" : "http,https");
  // The file is the bytes of the body as sent: no Accept-Encoding is asked
  // for, and neither a Content-Encoding nor a Transfer-Encoding such as
  // gzip is decoded (a server could otherwise turn a few KiB on the wire
  // into GiB on disk). Chunked framing is still removed: it is framing, not
  // content, and libcurl does that apart from the decoders skipped here.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // A proxy tunnel's own "200 Connection established" must not be taken
  // for the server's answer by the header callbacks.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Every request says who is asking, the probe and each ranged one alike.
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_SHARE, share.get());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  // HTTP/2 when TLS negotiates it, HTTP/1.1 otherwise.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // No time limit on a transfer as a whole, but a connection attempt gives up
  // after 30 s, and a connection that moves nothing for a minute is dropped
  // so the next pass can resume instead of hanging forever.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  // Trust roots: the system's, unless SSL_CERT_FILE / SSL_CERT_DIR name others.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  }
  return h;
}

core::Error CheckScheme(std::string_view url) {
  auto colon = url.find("://");
  std::string scheme = lowerAscii(colon == std::string_view::npos ? "" : url.substr(0, colon));
  if (scheme == "http" || scheme == "https") return {};
  return core::Errorf("unsupported protocol scheme {}", QuoteRemote(scheme));
}

bool StartsOnHttps(std::string_view url) {
  auto colon = url.find("://");
  return colon != std::string_view::npos && lowerAscii(url.substr(0, colon)) == "https";
}

core::Error RedirectRefused(CURL* easy, std::string_view startUrl, CURLcode code) {
  if (code != CURLE_UNSUPPORTED_PROTOCOL || !StartsOnHttps(startUrl)) return {};
  // libcurl has moved on to the Location it refused to follow.
  char* target = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &target);
  std::string_view to = target != nullptr ? target : "";
  auto colon = to.find("://");
  if (colon == std::string_view::npos || lowerAscii(to.substr(0, colon)) == "https") return {};
  return core::Errorf("refused a redirect from https to {}: {}", QuoteRemote(to.substr(0, colon)),
                      RedactUrl(to));
}

core::Error TransferError(CURLcode code, const char* errbuf) {
  std::string_view detail = errbuf != nullptr ? errbuf : "";
  detail = trimSpace(detail);
  if (detail.empty()) detail = curl_easy_strerror(code);
  if (headTooLarge(code)) {
    return core::Errorf("the answer's head was too large ({})", EscapeControls(detail));
  }
  return core::Error::New(EscapeControls(detail));
}

ResponseHead::Line ResponseHead::Feed(std::string_view line) {
  std::string_view t = trimSpace(line);
  // Only the first line of a response is its status line; a later line
  // that merely looks like one is a (malformed) field.
  if (atStart_ && t.rfind("HTTP/", 0) == 0) {
    *this = ResponseHead();
    atStart_ = false;
    // "HTTP/1.1 206 Partial Content" or "HTTP/2 206"
    auto sp = t.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : t.substr(sp + 1);
    auto sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    std::int64_t v = 0;
    status_ = parseInt64(code, v) ? static_cast<long>(v) : 0;
    reason_ = sp2 == std::string_view::npos ? "" : std::string(trimSpace(rest.substr(sp2 + 1)));
    return Line::kStatus;
  }
  if (t.empty()) {
    // The next line starts the next response of the chain (after a 1xx or
    // a redirect), if any.
    atStart_ = true;
    bool followed = (status_ >= 300 && status_ < 400 && Field("location").has_value());
    final_ = status_ >= 200 && !followed;
    return Line::kEnd;
  }
  atStart_ = false;
  auto colon = t.find(':');
  if (colon != std::string_view::npos) {
    fields_ += lowerAscii(t.substr(0, colon));
    fields_ += ':';
    fields_ += trimSpace(t.substr(colon + 1));
    fields_ += '\n';
  }
  return Line::kField;
}

void ResponseHead::SetStatus(long status) {
  if (status == status_) return;
  status_ = status;
  reason_.clear();
}

std::optional<std::string> ResponseHead::Field(std::string_view name) const {
  std::string key = lowerAscii(name) + ":";
  std::size_t pos = 0;
  while (pos < fields_.size()) {
    std::size_t eol = fields_.find('\n', pos);
    std::string_view line(fields_.data() + pos, eol - pos);
    if (line.rfind(key, 0) == 0) return std::string(line.substr(key.size()));
    pos = eol + 1;
  }
  return std::nullopt;
}

std::string ResponseHead::StatusText() const {
  std::string_view reason = reason_;
  if (reason.empty()) reason = ReasonPhrase(status_);
  if (reason.empty()) return fmt::format("HTTP {}", status_);
  return fmt::format("HTTP {} {}", status_, EscapeControls(reason));
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = trimSpace(value);
  if (value.rfind("bytes ", 0) != 0) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  ContentRange r;
  if (!parseInt64(trimSpace(value.substr(0, dash)), r.start) ||
      !parseInt64(trimSpace(value.substr(dash + 1, slash - dash - 1)), r.end) || r.start > r.end) {
    return std::nullopt;
  }
  std::string_view total = trimSpace(value.substr(slash + 1));
  if (total != "*") {
    if (!parseInt64(total, r.total) || r.total <= r.end) return std::nullopt;
  }
  return r;
}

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

}  // namespace quayc
