// Which answers the downloader takes. One rule per kind of request: the
// probe's plain GET, a ranged request for one lease, and a sequential stream.
// Pure functions of the response head (and the clock, for Retry-After).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quayc/http/identity.h"
#include "cmd/quayc/http/response_head.h"
#include "util/core/error.h"

namespace http {

// The longest Retry-After that is honoured; a longer one is cut to this.
inline constexpr std::chrono::seconds kMaxRetryAfter{600};

struct Verdict {
  enum class Kind {
    kAccept,        // the body holds the asked bytes from Offset up to End
    kRefuse,        // nothing of it is used; Reason says why
    kBusy,          // 429 or 503: come back later (RetryAfter when the server said when)
    kRangeIgnored,  // a whole-file 200 to a ranged request
    kChanged,       // the file changed on the server since it was probed; Reason says how
    // An answer to a ranged request that does not answer it: a range at
    // another offset, none at all, one its own Content-Length contradicts,
    // or 416 for bytes inside the known length. Nothing of it is used; a
    // server that answers so again cannot be trusted with ranges.
    kDisagree,
  };
  Kind kind = Kind::kAccept;
  std::int64_t Offset = 0;
  // The exclusive end of the bytes the answer says it holds; nullopt when
  // it does not say (a 200 without a declared length). Nothing at or past
  // it may be written: a body that runs past it is broken.
  std::optional<std::int64_t> End;
  core::Error Reason;
  std::optional<std::chrono::seconds> RetryAfter;
  // kChanged by the validators alone: the length the answer names, if any,
  // is the known one. A back end that holds the same bytes under
  // validators of its own (load-balanced servers with their own file
  // systems) answers so too; another length is another file.
  bool ValidatorsOnly = false;
};

// The probe's answer: any 2xx is taken (a failure otherwise) unless its
// Content-Length is invalid (see BodyLength); only a 200's body is the file
// from byte 0 and may be used.
Verdict CheckProbeAnswer(const ResponseHead& head, std::time_t now = std::time(nullptr));

// The answer to "Range: bytes=from-...": a 206 whose Content-Range starts at
// from, agrees with its Content-Length and, when both are known, names the
// declared total. Any answer whose total (a 206's or a 416's Content-Range,
// a 200's Content-Length) or validators (see Compare) differ from the known
// ones is kChanged, so is a whole-file 200 whose validators differ (the
// answer to an If-Range that no longer holds); a 200 that shows no change is
// kRangeIgnored. A 200 or 206 whose Content-Length is invalid is refused.
Verdict CheckRangedAnswer(const ResponseHead& head, std::int64_t from, std::int64_t declared,
                          const Identity& known = {}, std::time_t now = std::time(nullptr));

// The answer to a sequential stream from byte from: a ranged answer as above,
// or a whole-file 200 (offset 0) whose declared length, when both are known,
// is the declared one and whose validators are the known ones.
Verdict CheckStreamAnswer(const ResponseHead& head, std::int64_t from, std::int64_t declared,
                          const Identity& known = {}, std::time_t now = std::time(nullptr));

// Retry-After as delay-seconds or an HTTP date, relative to now, cut to
// kMaxRetryAfter; a date in the past is 0. Nothing when it does not parse.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now);

// An error status by which a source says it has no such file for this
// client (404, 410, 403...): a 4xx other than 408 (a timeout, to retry) and
// 429 (a wait).
bool SaysNoSuchFile(long status);

}  // namespace http
