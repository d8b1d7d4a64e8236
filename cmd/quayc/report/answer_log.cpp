#include "cmd/quayc/report/answer_log.h"

#include <fmt/printf.h>

#include <utility>

#include "cmd/quayc/report/safe_text.h"
#include "util/scribe/scribe.h"

namespace report {

namespace {
using scribe::kLevelError;
using scribe::kLevelWarn;
}  // namespace

AnswerLog::AnswerLog(std::string url, RepeatedLog::Emit emit)
    : url_(RedactUrl(url)),
      errors_(RepeatedLog::kDefaultWindow, RepeatedLog::Clock::now, std::move(emit)) {}

void AnswerLog::RequestError(const core::Error& err) {
  Failed();
  std::string text = EscapeMessage(err.Message());
  errors_.Log(kLevelError, fmt::sprintf("request %s error %s", url_, text));
  std::lock_guard lock(lastMu_);
  last_ = std::move(text);
}

std::string AnswerLog::LastError() const {
  std::lock_guard lock(lastMu_);
  return last_;
}

bool AnswerLog::Disagreed() {
  if (disagreements_.fetch_add(1, std::memory_order_acq_rel) + 1 == kMaxDisagreements) {
    scribe::DefaultLogger()->Logf(kLevelWarn, "%s",
                                  "the server's answers to ranged requests do not agree; "
                                  "fetching the whole file through one connection from byte 0");
    givenUp_.store(true, std::memory_order_release);
  }
  return RangesGivenUp();
}

AnswerLog::OtherVersion AnswerLog::SawOtherVersion(bool flowing) {
  // Bytes of the version that flow end a row as an answer of it would.
  const int row = flowing ? (otherInARow_.store(0, std::memory_order_relaxed), 0)
                          : otherInARow_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (row >= kMaxOtherVersionsInARow) return OtherVersion::kFileChanged;
  // A walk of the version that flows brings the rest by itself, and every
  // ranged request would meet a back end of another version as often as
  // not: the first such answer ends ranges then.
  const int seen = otherVersions_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (seen < (flowing ? 1 : kMaxDisagreements) ||
      rangesEnded_.exchange(true, std::memory_order_acq_rel)) {
    return OtherVersion::kDropped;
  }
  scribe::DefaultLogger()->Logf(
      kLevelWarn, "%s",
      flowing ? "the server's answers to ranged requests do not agree; fetching the whole file "
                "through one connection from byte 0"
              : "the server's answers to ranged requests do not agree; fetching the rest through "
                "one connection");
  return OtherVersion::kRangesEnd;
}

void AnswerLog::NewVersion() {
  rangesEnded_.store(false, std::memory_order_relaxed);
  otherVersions_.store(0, std::memory_order_relaxed);
  otherInARow_.store(0, std::memory_order_relaxed);
}

}  // namespace report
