// RateLimit: the cap on a whole download's receive rate, one token bucket
// shared by every transfer of the run. A transfer takes a chunk's worth
// before it lets the chunk through; when the bucket is empty it pauses and
// asks again once Wait has passed. Tokens go to whoever asks while there are
// any, so a connection that stalls or ends leaves its share to the others.
// Thread-safe: one mutex, held for the arithmetic only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace transfer {

// The largest rate -limit-rate takes: 1 TiB/s, far above any link, and
// small enough that the bucket's arithmetic never overflows.
inline constexpr std::int64_t kMaxRate = std::int64_t{1} << 40;

// "10M": a rate in bytes per second, a whole or decimal number with an
// optional suffix K, M or G (either case) for powers of 1024, as the sizes in
// the log are written (10M is 10485760 bytes per second). "0" means no
// limit. Nothing, with reason "parse error" or "value out of range" (above
// kMaxRate, or a positive rate below one byte per second), when refused.
std::optional<std::int64_t> ParseRate(std::string_view text, std::string& reason);

class RateLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The bucket starts full. rate is in bytes per second, 1 to kMaxRate.
  explicit RateLimit(std::int64_t rate, Clock clock = std::chrono::steady_clock::now);
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Takes n bytes' worth when the bucket holds any: it may run into debt by
  // up to n, so a chunk is never split, and the debt is paid back before
  // anyone takes more. False when it is empty or in debt.
  bool Take(std::int64_t n);
  // How long a transfer that Take refused waits before it asks again: until
  // the bucket holds a Quantum; zero when Take would succeed now. Waking for
  // a quantum rather than for every byte keeps the wake-ups of a limited
  // run to about a hundred a second.
  std::chrono::microseconds Wait();

  std::int64_t Rate() const { return rate_; }
  // The bucket's size: a twentieth of a second's worth. Beyond the rate, a
  // run receives at most this plus one chunk per connection at once.
  std::int64_t Capacity() const { return capacity_; }
  // What a waiting transfer waits for: a hundredth of a second's worth, at
  // least a chunk of 16 KiB (when the bucket holds that much).
  std::int64_t Quantum() const { return quantum_; }
  // Tokens in the bucket now (negative: a debt), after refilling.
  std::int64_t Tokens();

 private:
  // Adds what the time since the last refill brought, up to the capacity.
  // Caller holds mu_.
  void refill();

  const std::int64_t rate_;
  const std::int64_t capacity_;
  const std::int64_t quantum_;
  const Clock clock_;
  std::mutex mu_;
  // Guarded by mu_: the tokens, the time they were counted at, and the
  // millionths of a token the last refill left over, so no fraction of the
  // rate is ever lost to rounding.
  std::int64_t tokens_;
  std::chrono::steady_clock::time_point last_;
  std::int64_t fraction_ = 0;
};

}  // namespace transfer
