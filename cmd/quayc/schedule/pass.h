// Pass: one pass of a run: its stop source, its threads, the watch over
// their connections for stalls, and what they found (the first local error,
// an answer of another version, ranges ignored, a wait the server asked
// for). Made by Downloader::Down and gone when it returns; the workers take
// its stop token as theirs. Thread-safe: workers record into it while the
// run loop waits, a stop comes from any thread, and threads may be started
// from any thread (a growing pass opens connections) while the run loop
// joins.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "cmd/quayc/schedule/stall_watch.h"
#include "util/core/error.h"

namespace schedule {

class Pass {
 public:
  struct Outcome {
    // A local fault (the output cannot be opened or written) that no retry
    // can mend: the run ends.
    core::Error Fatal;
    // An answer of another version: the next pass starts the file over.
    bool Changed = false;
    // Ranges are asked for no more (a whole-file answer to a ranged
    // request, back ends that answer with other versions): the rest comes
    // as a stream.
    bool RangesIgnored = false;
    // The delay a 429 or 503 to the probe or a stream asked for.
    std::optional<std::chrono::seconds> RetryAfter;
    // A request was answered 429 or 503, with a Retry-After or without.
    bool Busy = false;
  };

  // The pass stops when run does (a stop signal), as well as by Stop. Its
  // connections are given up for a stall by rule.
  explicit Pass(std::stop_token run, StallRule rule = {});
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  // Stops and joins every thread still running.
  ~Pass();

  // Starts a thread of the pass; work gets the pass's stop token. False,
  // and nothing starts, once Join has seen every thread end: the pass is
  // over, and a thread started then would outlive what the run loop reads
  // of it.
  bool Spawn(std::function<void(std::stop_token)> work);
  // Waits until every thread has ended, those started while it waits
  // included; from then on Spawn starts none.
  void Join();

  std::stop_token Token() const { return stop_.get_token(); }
  // The watch each worker's connection joins for the pass.
  StallWatch& Stalls() { return stalls_; }
  // Ends the pass: every transfer of it stops at once.
  void Stop() { stop_.request_stop(); }

  // Keeps the first local fault and stops the pass.
  void Fail(core::Error err);
  // Records an answer of another version and stops the pass; true for the
  // first of the pass, so its reason is said once.
  bool SawChange();
  void SawRangesIgnored();
  void SawBusy(std::optional<std::chrono::seconds> retryAfter);

  Outcome Result() const;

 private:
  std::stop_source stop_;
  // Ties the run's stop to this pass's; declared after stop_, which it uses.
  std::stop_callback<std::function<void()>> runStop_;
  StallWatch stalls_;
  mutable std::mutex mu_;
  Outcome outcome_;  // guarded by mu_
  // Guards threads_ and joined_; taken alone, and never held while a thread
  // is joined (a thread being joined may be the one that spawns).
  std::mutex threadsMu_;
  bool joined_ = false;  // Join saw every thread end: no more start
  // Declared last: destroyed first, so no thread outlives what it uses.
  std::vector<std::jthread> threads_;
};

}  // namespace schedule
