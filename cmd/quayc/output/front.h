// Front: the contiguous prefix of the output whose bytes are all written,
// kept from the spans the writers land in any order, and the followers that
// read the output in order behind it. A follower waits until the front
// passes its position, reads the bytes below the front and says how far it
// has read, so an output held in memory knows which bytes every follower is
// done with. Thread-safe: one mutex guards everything; nothing else is
// locked or called under it, and every wait ends at once on a stop request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "cmd/quayc/http/byte_span.h"

namespace output {

class Front {
 public:
  using Follower = std::size_t;

  Front() = default;
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Starts over with landed (closed, sorted, merged spans) written: the
  // front is the end of the one that starts at byte 0, if any. Followers
  // keep their positions; called before any of them reads.
  void Reset(const std::vector<http::ByteSpan>& landed);
  // [begin, end) is written. Wakes the followers when the front advances.
  void Land(std::int64_t begin, std::int64_t end);
  // Every byte below the front is written. Lock-free; acquire order, so a
  // reader of the front sees the bytes below it.
  std::int64_t At() const { return at_.load(std::memory_order_acquire); }

  // A new follower whose next byte is at position from.
  Follower Follow(std::int64_t from);
  // The same, only while no follower has read past from, so the bytes from
  // there on are still held by whoever holds bytes for the followers.
  std::optional<Follower> FollowHeld(std::int64_t from);
  // The follower reads no more: it holds no byte back.
  void Leave(Follower f);
  // The follower has read every byte below pos.
  void Read(Follower f, std::int64_t pos);
  // The lowest position of the followers; the front when none follows.
  std::int64_t Behind() const;
  // Calls hook with Behind() each time a follower reads, on the follower's
  // thread, outside the front's lock; replaces the hook before.
  void OnBehind(std::function<void(std::int64_t)> hook);

  // The loop of a follower's thread, from position from: waits for the
  // front to pass its position, hands the bytes below the front to take in
  // pieces of at most chunk (take(at, n) returns how many it consumed, 0 to
  // stop following) and records how far the follower has read. Returns once
  // take stops, the front is closed or stop is requested.
  using Take = std::function<std::int64_t(std::int64_t at, std::int64_t n)>;
  void Run(Follower f, std::int64_t from, std::int64_t chunk, const std::stop_token& stop,
           const Take& take);

  // Waits until the front is past pos, Close is called or stop is
  // requested; returns the front.
  std::int64_t AwaitPast(std::int64_t pos, std::stop_token stop) const;
  // Waits until every follower has read the bytes below pos, Close is
  // called or stop is requested; true when they have.
  bool AwaitBehind(std::int64_t pos, std::stop_token stop) const;
  // No more bytes will land or be read: every wait ends. Not undone.
  void Close();
  bool Closed() const;

 private:
  std::int64_t behindLocked() const;

  mutable std::mutex mu_;
  // Notified when the front advances, a follower reads or leaves, and on
  // Close.
  mutable std::condition_variable_any changed_;
  std::atomic<std::int64_t> at_{0};             // written under mu_
  std::map<std::int64_t, std::int64_t> ahead_;  // landed spans past the front, merged; mu_
  std::vector<std::int64_t> followers_;         // positions; -1 once left; mu_
  bool closed_ = false;                         // mu_
  std::shared_ptr<const std::function<void(std::int64_t)>> onBehind_;  // mu_
};

}  // namespace output
