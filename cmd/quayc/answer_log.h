// AnswerLog: what the server's answers have shown over a run. Request
// errors are logged once with a count when the server makes the workers
// repeat them (RepeatedLog); answers that disagree with their request, or
// show another version, are counted, and the second in a run gives ranges
// up: from then on every pass fetches the whole file through one
// connection, which cannot mix versions. Lives as long as the run;
// thread-safe.
#pragma once

#include <atomic>
#include <string>

#include "cmd/quayc/repeated_log.h"
#include "util/core/error.h"

namespace quayc {

class AnswerLog {
 public:
  // Disagreements a run takes before it stops using ranges: the first may
  // be a real change on the server, a second says the server's ranges
  // cannot be trusted.
  static constexpr int kMaxDisagreements = 2;

  // url is named in every request error, redacted.
  explicit AnswerLog(std::string url, RepeatedLog::Emit emit = {});

  // Logs "request <url> error <err>" at the error level, once with a count
  // when it repeats.
  void RequestError(const core::Error& err);
  // An answer disagreed with its request or showed another version. True
  // once ranges are given up; the change to that is logged once.
  bool Disagreed();
  bool RangesGivenUp() const { return givenUp_.load(std::memory_order_acquire); }
  // Logs the counts of repeated request errors not yet said.
  void Flush() { errors_.Flush(); }

 private:
  const std::string url_;
  RepeatedLog errors_;
  std::atomic<int> disagreements_{0};
  std::atomic<bool> givenUp_{false};
};

}  // namespace quayc
