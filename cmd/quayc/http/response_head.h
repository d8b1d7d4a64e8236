// The head of an HTTP answer and what rapt reads from it: the status, the
// fields, the declared length, the byte range, the version's validators.
// Pure parsing, no network; a ResponseHead belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quayc/http/byte_span.h"
#include "cmd/quayc/http/identity.h"

namespace http {

// s with ASCII letters in lower case: field names and schemes compare so.
std::string LowerAscii(std::string_view s);

// s without the blanks (spaces, tabs) before it and the blanks and line
// ends after it.
std::string_view TrimBlanks(std::string_view s);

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

// "Content-Range: bytes a-b/total": the bytes of the body (a closed span)
// and the whole file's length, nullopt for "*".
struct ContentRange {
  ByteSpan Bytes;
  std::optional<std::int64_t> Total;
};

// "bytes a-b/total" or "bytes a-b/*"; nothing when it does not parse or a > b.
std::optional<ContentRange> ParseContentRange(std::string_view value);

// The total of "bytes */total", the Content-Range of a 416; nothing when it
// does not parse.
std::optional<std::int64_t> ParseUnsatisfiedRange(std::string_view value);

// The standard reason phrase of a status code ("" when unknown).
std::string_view ReasonPhrase(long status);

// The length the head declares: Content-Length, unless a Transfer-Encoding
// is given; nothing when none is declared or it does not parse.
std::optional<std::int64_t> DeclaredLength(const ResponseHead& head);

// The identity an answer's head declares.
Identity IdentityOf(const ResponseHead& head);

}  // namespace http
