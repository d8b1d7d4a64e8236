#include "cmd/quayc/transfer/rate_limit.h"

#include <algorithm>
#include <cctype>

namespace transfer {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
// libcurl hands the body over in chunks of at most this size.
constexpr std::int64_t kChunk = 16 << 10;

}  // namespace

std::optional<std::int64_t> ParseRate(std::string_view text, std::string& reason) {
  reason = "parse error";
  std::string_view s = text;
  std::int64_t unit = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K':
      case 'k': unit = std::int64_t{1} << 10; break;
      case 'M':
      case 'm': unit = std::int64_t{1} << 20; break;
      case 'G':
      case 'g': unit = std::int64_t{1} << 30; break;
      default: break;
    }
    if (unit > 1) s.remove_suffix(1);
  }
  const std::size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  const auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // "5", "5.", ".5" and "5.25" read; "." alone does not.
  if (whole.size() + fraction.size() == 0 || !digits(whole) || !digits(fraction)) {
    return std::nullopt;
  }
  reason = "value out of range";
  // The whole part times its unit must stay within the limit, so every
  // product below fits in 64 bits; a fraction's digits beyond the ninth change nothing a
  // byte could show.
  std::int64_t value = 0;
  for (char c : whole) {
    value = value * 10 + (c - '0');
    if (value > kMaxRate / unit) return std::nullopt;
  }
  value *= unit;
  std::int64_t scale = 1;
  std::int64_t part = 0;
  for (char c : fraction.substr(0, 9)) {
    part = part * 10 + (c - '0');
    scale *= 10;
  }
  // part / scale of a unit, rounded down to whole bytes: unit < 2^31 and
  // part < 10^9 < 2^30.
  value += part * unit / scale;
  const bool zero = std::all_of(s.begin(), s.end(), [](char c) { return c == '0' || c == '.'; });
  if (value > kMaxRate || (value == 0 && !zero)) return std::nullopt;
  reason.clear();
  return value;
}

RateLimit::RateLimit(std::int64_t rate, Clock clock)
    : rate_(std::clamp<std::int64_t>(rate, 1, kMaxRate)),
      capacity_(std::max<std::int64_t>(rate_ / 20, 1)),
      quantum_(std::max(rate_ / 100, std::min(kChunk, capacity_))),
      clock_(std::move(clock)),
      tokens_(capacity_),
      last_(clock_()) {}

void RateLimit::refill() {
  const auto now = clock_();
  const auto elapsed = std::chrono::floor<std::chrono::microseconds>(now - last_);
  if (elapsed.count() <= 0) return;
  // Only whole microseconds are counted; the rest of the time stays for the
  // next refill.
  last_ += elapsed;
  if (tokens_ >= capacity_) {
    fraction_ = 0;
    return;
  }
  // In millionths of a token: needed < 2^42 * 10^6 < 2^62, and the product
  // below is taken only for less time than fills the bucket.
  const std::int64_t needed = (capacity_ - tokens_) * kMicrosPerSecond - fraction_;
  if (elapsed.count() >= (needed + rate_ - 1) / rate_) {
    tokens_ = capacity_;
    fraction_ = 0;
    return;
  }
  const std::int64_t gained = rate_ * elapsed.count() + fraction_;
  tokens_ += gained / kMicrosPerSecond;
  fraction_ = gained % kMicrosPerSecond;
}

bool RateLimit::Take(std::int64_t n) {
  std::lock_guard lock(mu_);
  refill();
  if (tokens_ <= 0) return false;
  tokens_ -= std::max<std::int64_t>(n, 0);
  return true;
}

std::chrono::microseconds RateLimit::Wait() {
  std::lock_guard lock(mu_);
  refill();
  if (tokens_ > 0) return std::chrono::microseconds(0);
  const std::int64_t needed = (quantum_ - tokens_) * kMicrosPerSecond - fraction_;
  return std::chrono::microseconds((needed + rate_ - 1) / rate_);
}

std::int64_t RateLimit::Tokens() {
  std::lock_guard lock(mu_);
  refill();
  return tokens_;
}

}  // namespace transfer
