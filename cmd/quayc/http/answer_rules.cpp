#include "cmd/quayc/http/answer_rules.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "cmd/quayc/http/http_date.h"
#include "cmd/quayc/report/safe_text.h"

namespace http {

namespace {

Verdict refuse(core::Error reason) {
  Verdict v;
  v.kind = Verdict::Kind::kRefuse;
  v.Reason = std::move(reason);
  return v;
}

// 429 and 503 ask the client to come back later; anything else that is not
// the expected success is refused.
std::optional<Verdict> busy(const ResponseHead& head, std::time_t now) {
  if (head.Status() != 429 && head.Status() != 503) return std::nullopt;
  Verdict v;
  v.kind = Verdict::Kind::kBusy;
  v.Reason = core::Error::New(head.StatusText());
  if (auto ra = head.Single("retry-after")) v.RetryAfter = ParseRetryAfter(*ra, now);
  return v;
}

Verdict changed(core::Error reason) {
  Verdict v = refuse(std::move(reason));
  v.kind = Verdict::Kind::kChanged;
  return v;
}

Verdict changed(std::int64_t length, std::int64_t declared) {
  return changed(
      core::Errorf("file changed on the server: length {} instead of {}", length, declared));
}

Verdict disagree(core::Error reason) {
  Verdict v = refuse(std::move(reason));
  v.kind = Verdict::Kind::kDisagree;
  return v;
}

// A change the answer's validators show against the known ones.
std::optional<Verdict> changedIdentity(const ResponseHead& head, const Identity& known) {
  Comparison c = Compare(known, head.Id());
  if (c.result != Comparison::Result::kDiffers) return std::nullopt;
  return changed(core::Errorf("file changed on the server: {}", report::EscapeControls(c.Why)));
}

Verdict checkPartial(const ResponseHead& head, std::int64_t from, std::int64_t declared,
                     const Identity& known) {
  const std::optional<ContentRange>& cr = head.Range();
  if (auto c = changedIdentity(head, known)) {
    // Without a valid Content-Range the answer disagrees besides.
    c->ValidatorsOnly = cr && !(declared >= 0 && cr->Total && *cr->Total != declared);
    return *c;
  }
  if (!cr) return disagree(core::Error::New("HTTP 206 answer without a valid Content-Range"));
  if (declared >= 0 && cr->Total && *cr->Total != declared) return changed(*cr->Total, declared);
  if (cr->Bytes.Begin != from) {
    return disagree(
        core::Errorf("answer starts at byte {}, not at the requested {}", cr->Bytes.Begin, from));
  }
  // The range names both ends of the body; a Content-Length that says
  // otherwise leaves no way to tell which bytes are which.
  if (auto length = head.Length().Declared; length && *length != *cr->Bytes.Size()) {
    return disagree(
        core::Errorf("answer of {} bytes for the range {}", *length, RangeHeaderValue(cr->Bytes)));
  }
  Verdict v;
  v.Offset = from;
  v.End = cr->Bytes.End;
  return v;
}

// A 416 names the length the server has now; another one than known is a
// change, the known one a refusal of bytes that exist.
Verdict checkUnsatisfiable(const ResponseHead& head, std::int64_t declared) {
  const std::optional<std::int64_t> total = head.UnsatisfiedTotal();
  if (declared >= 0 && total && *total != declared) return changed(*total, declared);
  return disagree(core::Error::New(head.StatusText()));
}

// A 200 to a ranged request is the whole file: of another version when its
// validators or its length say so.
std::optional<Verdict> changedWhole(const ResponseHead& head, std::int64_t declared,
                                    const Identity& known) {
  const std::optional<std::int64_t> len = head.Length().Declared;
  const bool otherLength = declared >= 0 && len && *len != declared;
  if (auto c = changedIdentity(head, known)) {
    c->ValidatorsOnly = !otherLength;
    return *c;
  }
  if (otherLength) return changed(*len, declared);
  return std::nullopt;
}

// The answer to a request for the bytes from `from` on. A lease's request
// and a stream's differ only in a whole-file 200 of the same version: a
// stream takes it (from byte 0), a lease does not.
Verdict checkFrom(const ResponseHead& head, std::int64_t from, std::int64_t declared,
                  const Identity& known, std::time_t now, bool takeWhole) {
  long status = head.Status();
  // A body whose end cannot be told is of no use, whatever else it says.
  if ((status == 200 || status == 206) && head.Length().Invalid) {
    return refuse(head.Length().Invalid);
  }
  if (status == 206) return checkPartial(head, from, declared, known);
  if (status == 200) {
    if (auto c = changedWhole(head, declared, known)) return *c;
    if (takeWhole) {
      Verdict v;
      v.End = head.Length().Declared;
      return v;
    }
    Verdict v = refuse(core::Errorf("server ignored the range request ({})", head.StatusText()));
    v.kind = Verdict::Kind::kRangeIgnored;
    return v;
  }
  if (status == 416) return checkUnsatisfiable(head, declared);
  if (auto b = busy(head, now)) return *b;
  return refuse(core::Error::New(head.StatusText()));
}

}  // namespace

Verdict CheckProbeAnswer(const ResponseHead& head, std::time_t now) {
  long status = head.Status();
  if (status >= 200 && status <= 299) {
    // A body whose end cannot be told is of no use: the answer is a failed
    // request, never a file of the length the HTTP library guessed.
    if (head.Length().Invalid) return refuse(head.Length().Invalid);
    return Verdict{};
  }
  if (auto b = busy(head, now)) return *b;
  return refuse(core::Error::New(head.StatusText()));
}

Verdict CheckRangedAnswer(const ResponseHead& head, std::int64_t from, std::int64_t declared,
                          const Identity& known, std::time_t now) {
  return checkFrom(head, from, declared, known, now, false);
}

Verdict CheckStreamAnswer(const ResponseHead& head, std::int64_t from, std::int64_t declared,
                          const Identity& known, std::time_t now) {
  return checkFrom(head, from, declared, known, now, true);
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  if (value.front() >= '0' && value.front() <= '9') {
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (p != value.data() + value.size()) return std::nullopt;
    // A number too large for 64 bits is still "later than the cap".
    if (ec == std::errc::result_out_of_range) return kMaxRetryAfter;
    if (ec != std::errc()) return std::nullopt;
  } else {
    std::optional<std::time_t> when = ParseHttpDate(value);
    if (!when) return std::nullopt;
    seconds = std::max<std::int64_t>(0, static_cast<std::int64_t>(*when) - now);
  }
  return std::min(std::chrono::seconds(seconds), kMaxRetryAfter);
}

bool SaysNoSuchFile(long status) {
  return status >= 400 && status < 500 && status != 408 && status != 429;
}

}  // namespace http
