// The head of an HTTP answer and what rapt reads from it: the status, the
// fields, the declared length, the byte range, the version's validators and
// the digests, each read once by its field's own rule when the head is
// complete, so every rule that judges an answer reads the same values.
// Pure parsing, no network; a ResponseHead belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quayc/http/byte_span.h"
#include "cmd/quayc/http/digest_fields.h"
#include "cmd/quayc/http/identity.h"
#include "util/core/error.h"

namespace http {

// s with ASCII letters in lower case: field names and schemes compare so.
std::string LowerAscii(std::string_view s);

// s without the blanks (spaces, tabs) before it and the blanks and line
// ends after it.
std::string_view TrimBlanks(std::string_view s);

// "Content-Range: bytes a-b/total": the bytes of the body (a closed span)
// and the whole file's length, nullopt for "*".
struct ContentRange {
  ByteSpan Bytes;
  std::optional<std::int64_t> Total;

  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// What a head says of its body's length. Content-Length is one decimal
// number, given once or repeated with the same value ("42, 42", or two
// lines of 42); any other value (values that differ, a sign, hex, a number
// past 64 bits, nothing) leaves the body's end unknowable, since the HTTP
// library stops the body where its own reading of the field says, so the
// answer is invalid. Any Transfer-Encoding voids Content-Length, valid or
// not: the body then ends with its last chunk or with the connection.
struct BodyLength {
  // The declared length; nothing when none is declared or it is invalid.
  std::optional<std::int64_t> Declared;
  // Why the answer is invalid (the field quoted and escaped); none when its
  // Content-Length is valid, absent or void.
  core::Error Invalid;
};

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
  // The value of a field (name matched without regard to case): its lines
  // in order, joined with ", ", as a list or a Dictionary field combines
  // them; one line as it stands. Nothing when no line has that name. A
  // field of one value sent on two lines thus reads as a list, which its
  // parser refuses unless its rule allows the repeat (see BodyLength).
  std::optional<std::string> Field(std::string_view name) const;
  // The value of a field of one value (Location, ETag, Retry-After...): its
  // line, or the value every one of its lines carries when a server sent
  // it again; nothing when the lines differ (which of them would be
  // guessing) or none has that name.
  std::optional<std::string> Single(std::string_view name) const;
  // True once the blank line ending a head that libcurl will not follow
  // (anything but a 1xx, or a 3xx with a Location) has been fed.
  bool FinalEnd() const { return final_; }

  // The fields the rules read, each parsed once when the head's blank line
  // is fed; a head not yet complete reads as one without them.
  const BodyLength& Length() const { return length_; }
  // A 206's Content-Range; nothing when absent or malformed.
  const std::optional<ContentRange>& Range() const { return range_; }
  // The total a 416's "Content-Range: bytes */total" names.
  std::optional<std::int64_t> UnsatisfiedTotal() const { return unsatisfied_; }
  // The version's validators (ETag, Last-Modified).
  const Identity& Id() const { return id_; }
  // Repr-Digest, Content-Digest and Digest, each from all of its lines.
  const DigestFields& Digests() const { return digests_; }

 private:
  // The values of name's lines, in order.
  std::vector<std::string_view> lines(std::string_view name) const;
  void parseFields();

  long status_ = 0;
  std::string reason_;
  std::string fields_;  // "name: value\n" lines as received, names lower-cased
  bool final_ = false;
  bool atStart_ = true;  // the next line is a status line
  BodyLength length_;
  std::optional<ContentRange> range_;
  std::optional<std::int64_t> unsatisfied_;
  Identity id_;
  DigestFields digests_;
};

// "bytes a-b/total" or "bytes a-b/*"; nothing when it does not parse or a > b.
std::optional<ContentRange> ParseContentRange(std::string_view value);

// The total of "bytes */total", the Content-Range of a 416; nothing when it
// does not parse.
std::optional<std::int64_t> ParseUnsatisfiedRange(std::string_view value);

// The standard reason phrase of a status code ("" when unknown).
std::string_view ReasonPhrase(long status);

// The rule of Content-Length (see BodyLength): contentLength and
// transferEncoding are the fields' values, nothing when absent.
BodyLength ReadBodyLength(std::optional<std::string_view> contentLength,
                          std::optional<std::string_view> transferEncoding);

}  // namespace http
