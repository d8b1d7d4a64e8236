/*
 * Runs worker threads under one stop token and gathers their findings under a lock. A local fault
 * or changed version also stops the pass; ignored ranges and busy answers are only recorded. The
 * outcome is final only after Join, as running workers may still add to it.
 */
#include "cmd/quayc/schedule/pass.h"

#include <utility>

namespace schedule {

Pass::Pass(std::stop_token run, StallRule rule)
    : runStop_(std::move(run), std::function<void()>([this] { stop_.request_stop(); })),
      stalls_(rule) {}

Pass::~Pass() {
  Stop();
  Join();
}

bool Pass::Spawn(std::function<void(std::stop_token)> work) {
  std::lock_guard lock(threadsMu_);
  if (joined_) return false;
  threads_.emplace_back([work = std::move(work), stop = Token()] { work(stop); });
  return true;
}

void Pass::Join() {
  // Each thread is moved out and joined without the lock, so a thread may
  // start others meanwhile; those are joined in turn.
  for (std::size_t i = 0;; ++i) {
    std::jthread t;
    {
      std::lock_guard lock(threadsMu_);
      // Checked under the lock Spawn takes, so a new thread is either listed in time to be joined
      // here or refused.
      if (i == threads_.size()) {
        joined_ = true;
        return;
      }
      t = std::move(threads_[i]);
    }
    if (t.joinable()) t.join();
  }
}

void Pass::Fail(core::Error err) {
  {
    std::lock_guard lock(mu_);
    if (!outcome_.Fatal) outcome_.Fatal = std::move(err);
  }
  // Called without mu_, since stop callbacks run on this thread and one that records into the pass
  // would deadlock.
  Stop();
}

bool Pass::SawChange() {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !std::exchange(outcome_.Changed, true);
  }
  Stop();
  return first;
}

void Pass::SawRangesIgnored() {
  std::lock_guard lock(mu_);
  outcome_.RangesIgnored = true;
}

void Pass::SawBusy(std::optional<std::chrono::seconds> retryAfter) {
  std::lock_guard lock(mu_);
  outcome_.Busy = true;
  // The longest delay wins: 5 s, then 3 s, keeps 5 s.
  if (retryAfter && (!outcome_.RetryAfter || *retryAfter > *outcome_.RetryAfter)) {
    outcome_.RetryAfter = retryAfter;
  }
}

Pass::Outcome Pass::Result() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

}  // namespace schedule
