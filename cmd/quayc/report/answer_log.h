// AnswerLog: what the server's answers have shown over a run. Request
// errors are logged once with a count when the server makes the workers
// repeat them (RepeatedLog); answers that disagree with their request are
// counted, and the second in a run gives ranges up: from then on every pass
// fetches the whole file through one connection, which cannot mix versions.
// Answers of another version than the one fetched are counted apart: back
// ends behind one name may hold the same bytes under other validators, so
// such an answer only adds no byte; one while a walk of the version flows,
// or a second one, gives ranges up for the rest of it, and a few in a row
// while no byte of the version can be had show that the file changed. Every request that failed is
// counted, since its bytes are asked for again. Lives as long as the run; thread-safe.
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
  // Answers of another version in a row, with no byte of the version
  // fetched between and none flowing, that show the file changed: a back
  // end of the version fetched is seldom more than a request or two away.
  static constexpr int kMaxOtherVersionsInARow = 3;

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

  // What an answer of another version than the one fetched (to a ranged
  // request or a stream) means; it adds no byte in any case.
  enum class OtherVersion {
    kDropped,      // nothing more
    kRangesEnd,    // ask for no more ranges (once a version)
    kFileChanged,  // the file changed on the server: start it over
  };
  // flowing: bytes of the version fetched still flow (a walk through the
  // file is under way), so the file cannot have changed for good, and the
  // row starts over as after an answer of the version. Ranges end at the
  // first such answer while a walk flows, which brings the rest alone, and
  // at the second of the version otherwise. Giving
  // ranges up is logged once, with the way the rest comes: on the stream
  // that flows, else through one connection.
  OtherVersion SawOtherVersion(bool flowing);
  // An answer of the version fetched brought bytes: the row ends.
  void SawVersion() { otherInARow_.store(0, std::memory_order_relaxed); }
  // Another version is fetched from now on: its counts start from none.
  void NewVersion();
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
  std::atomic<int> otherVersions_{0};  // of the version fetched
  std::atomic<int> otherInARow_{0};
  std::atomic<bool> rangesEnded_{false};  // by answers of another version
  std::atomic<std::int64_t> failed_{0};
};

}  // namespace report
