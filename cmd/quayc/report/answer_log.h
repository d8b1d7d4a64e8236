// AnswerLog: what the server's answers have shown over a run. Request
// errors are logged once with a count when the server makes the workers
// repeat them (RepeatedLog); answers that disagree with their request, or
// show another version, are counted, and the second in a run gives ranges
// up: from then on every pass fetches the whole file through one
// connection, which cannot mix versions. Every request that failed is
// counted, since its bytes are asked for again. Lives as long as the run;
// thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "cmd/quayc/report/repeated_log.h"
#include "util/core/error.h"

namespace report {

class AnswerLog {
 public:
  // Disagreements a run takes before it stops using ranges: the first may
  // be a real change on the server, a second says the server's ranges
  // cannot be trusted.
  static constexpr int kMaxDisagreements = 2;

  // url is named in every request error, redacted.
  explicit AnswerLog(std::string url, RepeatedLog::Emit emit = {});

  // Logs "request <url> error <err>" at the error level, once with a count
  // when it repeats, and counts a failed request.
  void RequestError(const core::Error& err);
  // Counts a failed request that is not logged: a failed probe (the run
  // loop says why) or a body broken off.
  void Failed() { failed_.fetch_add(1, std::memory_order_relaxed); }
  // Requests that failed so far; relaxed, as it is read once the workers
  // are joined.
  std::int64_t FailedRequests() const { return failed_.load(std::memory_order_relaxed); }
  // An answer disagreed with its request or showed another version. True
  // once ranges are given up; the change to that is logged once.
  bool Disagreed();
  bool RangesGivenUp() const { return givenUp_.load(std::memory_order_acquire); }
  // Logs the counts of repeated request errors not yet said.
  void Flush() { errors_.Flush(); }
  // The text of the last request error, escaped; empty before any.
  std::string LastError() const;

 private:
  const std::string url_;
  RepeatedLog errors_;
  mutable std::mutex lastMu_;
  std::string last_;  // guarded by lastMu_, which is taken alone
  std::atomic<int> disagreements_{0};
  std::atomic<bool> givenUp_{false};
  std::atomic<std::int64_t> failed_{0};
};

}  // namespace report
