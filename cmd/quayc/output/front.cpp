/*
 * Tracks how far the output is written without a gap, and parks spans that land beyond that point
 * in ahead_ until the bytes before them arrive. Land moves the front; Run loops over AwaitPast,
 * the caller's take and Read, and the lowest position Read has recorded is what AwaitBehind waits
 * on. A change that can end a wait is made under mu_ and announced once the lock is released.
 */
#include "cmd/quayc/output/front.h"

#include <algorithm>

namespace output {

void Front::Reset(const std::vector<http::ByteSpan>& landed) {
  {
    std::lock_guard lock(mu_);
    ahead_.clear();
    std::int64_t at = 0;
    for (const http::ByteSpan& s : landed) {
      if (s.Empty()) continue;
      if (s.Begin == 0) {
        at = *s.End;
      } else {
        ahead_[s.Begin] = *s.End;
      }
    }
    at_.store(at, std::memory_order_release);
  }
  changed_.notify_all();
}

void Front::Land(std::int64_t begin, std::int64_t end) {
  if (end <= begin) return;
  {
    std::lock_guard lock(mu_);
    std::int64_t at = at_.load(std::memory_order_relaxed);
    // A repeat wholly below the front adds nothing, but one that straddles it counts: with the
    // front at 100, [50, 150) moves it to 150.
    if (end <= at) return;
    if (begin > at) {
      // Merge with the spans it touches, so ahead_ stays a set of disjoint
      // spans with gaps between them.
      auto it = ahead_.upper_bound(begin);
      // upper_bound skips a span that starts at or before begin, yet that span may reach it: with
      // 200-300 parked, landing [300, 400) must step back to give 200-400.
      if (it != ahead_.begin() && std::prev(it)->second >= begin) --it;
      while (it != ahead_.end() && it->first <= end) {
        begin = std::min(begin, it->first);
        end = std::max(end, it->second);
        it = ahead_.erase(it);
      }
      ahead_[begin] = end;
      return;
    }
    // The span reaches the front: it moves to the end of the span, and on
    // through every span that now touches it.
    at = end;
    // With the front at 100 and 200-300 parked, landing [100, 200) takes the front to 300.
    for (auto it = ahead_.begin(); it != ahead_.end() && it->first <= at; it = ahead_.erase(it)) {
      at = std::max(at, it->second);
    }
    at_.store(at, std::memory_order_release);
  }
  changed_.notify_all();
}

Front::Follower Front::Follow(std::int64_t from) {
  std::lock_guard lock(mu_);
  followers_.push_back(from);
  return followers_.size() - 1;
}

std::optional<Front::Follower> Front::FollowHeld(std::int64_t from) {
  std::lock_guard lock(mu_);
  for (std::int64_t pos : followers_) {
    if (pos > from) return std::nullopt;
  }
  followers_.push_back(from);
  return followers_.size() - 1;
}

void Front::Leave(Follower f) {
  {
    std::lock_guard lock(mu_);
    // The slot stays, since a Follower is an index into this vector; behindLocked skips the -1.
    followers_[f] = -1;
  }
  changed_.notify_all();
}

void Front::Read(Follower f, std::int64_t pos) {
  std::shared_ptr<const std::function<void(std::int64_t)>> hook;
  std::int64_t behind = 0;
  {
    std::lock_guard lock(mu_);
    // Positions never move back. A Read after Leave would replace the -1 and make the follower
    // count again.
    followers_[f] = std::max(followers_[f], pos);
    hook = onBehind_;
    behind = behindLocked();
  }
  changed_.notify_all();
  if (hook) (*hook)(behind);
}

void Front::OnBehind(std::function<void(std::int64_t)> hook) {
  auto shared = std::make_shared<const std::function<void(std::int64_t)>>(std::move(hook));
  std::lock_guard lock(mu_);
  onBehind_ = std::move(shared);
}

std::int64_t Front::behindLocked() const {
  std::int64_t behind = at_.load(std::memory_order_relaxed);
  bool any = false;
  for (std::int64_t pos : followers_) {
    if (pos < 0) continue;
    // The first live follower replaces the front outright, so the result may lie past the front
    // when every follower does.
    behind = any ? std::min(behind, pos) : pos;
    any = true;
  }
  return behind;
}

std::int64_t Front::Behind() const {
  std::lock_guard lock(mu_);
  return behindLocked();
}

void Front::Run(Follower f, std::int64_t from, std::int64_t chunk, const std::stop_token& stop,
                const Take& take) {
  std::int64_t pos = from;
  while (!stop.stop_requested()) {
    const std::int64_t front = AwaitPast(pos, stop);
    if (front <= pos) {
      // Closed is asked only when nothing is left to read, so bytes landed before Close are still
      // handed out.
      if (Closed()) return;
      continue;
    }
    while (pos < front && !stop.stop_requested()) {
      const std::int64_t n = take(pos, std::min(front - pos, chunk));
      if (n <= 0) return;
      pos += n;
      Read(f, pos);
    }
  }
}

std::int64_t Front::AwaitPast(std::int64_t pos, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, stop, [&] { return closed_ || at_.load(std::memory_order_relaxed) > pos; });
  return at_.load(std::memory_order_relaxed);
}

bool Front::AwaitBehind(std::int64_t pos, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  // After Close the answer is false even when every follower has read far enough.
  return changed_.wait(lock, stop, [&] { return closed_ || behindLocked() >= pos; }) && !closed_;
}

void Front::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool Front::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace output
