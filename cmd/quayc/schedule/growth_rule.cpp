#include "cmd/quayc/schedule/growth_rule.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "util/units/size.h"

namespace schedule {

namespace {

using Decision = GrowthRule::Decision;

Decision hold() { return {}; }

Decision open(int n, std::string why) { return {Decision::Kind::kOpen, n, 0, std::move(why)}; }

Decision close(int n, std::string why) { return {Decision::Kind::kClose, n, 0, std::move(why)}; }

std::string percent(double gain) { return fmt::format("{:.0f}%", gain * 100); }

std::string rateText(double rate) {
  return units::FormatFileSize(static_cast<std::int64_t>(rate)) + "/s";
}

}  // namespace

GrowthRule::GrowthRule(int start, int most, Tuning tuning)
    : tuning_(tuning), ceiling_(std::max({1, start, most})) {}

GrowthRule::Clock::duration GrowthRule::settleTime(const Sample& s) const {
  return std::max(tuning_.MinSettle, s.RoundTrip * tuning_.Settle);
}

GrowthRule::Clock::duration GrowthRule::window(const Sample& s) const {
  return std::clamp(s.RoundTrip * tuning_.WindowTrips, tuning_.MinWindow,
                    std::max(tuning_.MinWindow, tuning_.Window));
}

double GrowthRule::rateAt(Clock::time_point now, Clock::duration window) const {
  // The last sample at or before the window's start.
  auto from = std::find_if(samples_.rbegin(), samples_.rend(),
                           [&](const auto& sample) { return sample.first <= now - window; });
  if (from == samples_.rend()) return -1;
  const auto& [then, written] = *from;
  const double seconds = std::chrono::duration<double>(now - then).count();
  if (seconds <= 0) return -1;
  return static_cast<double>(samples_.back().second - written) / seconds;
}

int GrowthRule::roomToGrow(const Sample& s, double rate, int factor) const {
  if (s.CapReached || s.Held || s.Live <= 0) return 0;
  const int most = s.Most > 0 ? std::min(ceiling_, s.Most) : ceiling_;
  int n = std::min({most - s.Live, s.Live * factor, tuning_.MaxStep});
  // Every connection, old and new, should have a share worth a request: at
  // least the minimum, and what one of them brings over the horizon.
  const double horizon = std::chrono::duration<double>(
                             std::clamp(s.RoundTrip * tuning_.ShareTrips, tuning_.MinShareTime,
                                        std::max(tuning_.MinShareTime, tuning_.MaxShareTime)))
                             .count();
  const double share = std::max(static_cast<double>(tuning_.MinShare), rate / s.Live * horizon);
  const auto useful = static_cast<std::int64_t>(static_cast<double>(s.Unclaimed) / share);
  n = static_cast<int>(std::min<std::int64_t>(n, useful - s.Live));
  return std::max(n, 0);
}

std::string GrowthRule::Refused(int working, const std::string& why) {
  phase_ = phase::kSettled;
  const int lowered = std::max(1, working);
  if (lowered >= ceiling_) return {};
  ceiling_ = lowered;
  refusedWhy_ = why;
  return fmt::format("refused: {}; at most {} connections from now on", why, ceiling_);
}

GrowthRule::Decision GrowthRule::Next(const Sample& s) {
  samples_.emplace_back(s.Now, s.Written);
  // Keep the last sample at or before the window's start, and all after it.
  while (samples_.size() > 2 && samples_[1].first <= s.Now - tuning_.Window) {
    samples_.pop_front();
  }
  if (!started_) {
    started_ = true;
    stepAt_ = s.Now;
  }
  if (!refusedWhy_.empty()) {
    const std::string why = "refused: " + std::exchange(refusedWhy_, std::string());
    if (s.Live > ceiling_) return close(s.Live - ceiling_, why);
  }
  // A step's rate shows once its connections have settled and a round trip
  // and a whole window have passed after that.
  if (!settledAt_) {
    if (s.Waiting > 0 && s.Now - stepAt_ < settleTime(s)) return hold();
    settledAt_ = s.Now;
  }
  if (s.Now - *settledAt_ < s.RoundTrip + window(s)) return hold();
  const double rate = rateAt(s.Now, window(s));
  if (rate < 0) return hold();
  if (phase_ == phase::kSettled) return swapSlow(s);
  // A server's hold and the cap pass: growth waits for them rather than
  // settling, and goes on once they are over.
  if (s.Held || s.CapReached) return hold();

  std::string why;
  int factor = 1;
  if (stepSize_ > 0) {
    const double gain = rateBefore_ > 0 ? rate / rateBefore_ - 1 : 1;
    if (gain < tuning_.KeepStep) {
      phase_ = phase::kSettled;
      const int back = std::min(stepSize_, s.Live - 1);
      stepAt_ = s.Now;
      settledAt_.reset();
      if (back <= 0) return hold();
      return close(back, fmt::format("the last {} connections brought {}", stepSize_,
                                     percent(std::max(gain, 0.0))));
    }
    if (gain < tuning_.GrowAgain) {
      phase_ = phase::kSettled;
      return hold();
    }
    why = "rate rose " + percent(gain);
    // Each new connection brought about what each old one brings.
    const int before = s.Live - stepSize_;
    if (before > 0 && gain >= tuning_.InProportion * stepSize_ / before)
      factor = tuning_.StepFactor;
  } else {
    why = fmt::format("{} connections bring {}", s.Live, rateText(rate));
  }
  const int n = roomToGrow(s, rate, factor);
  if (n == 0) {
    phase_ = phase::kSettled;
    return hold();
  }
  rateBefore_ = rate;
  stepSize_ = n;
  stepAt_ = s.Now;
  settledAt_.reset();
  return open(n, std::move(why));
}

GrowthRule::Decision GrowthRule::swapSlow(const Sample& s) {
  if (swaps_ >= tuning_.MaxSwaps || s.Rates.size() < 2) return hold();
  for (auto it = slowSince_.begin(); it != slowSince_.end();) {
    it = s.Rates.contains(it->first) ? std::next(it) : slowSince_.erase(it);
  }
  for (const auto& [number, rate] : s.Rates) {
    std::vector<double> others;
    for (const auto& [other, r] : s.Rates) {
      if (other != number) others.push_back(r);
    }
    std::nth_element(others.begin(),
                     others.begin() + static_cast<std::ptrdiff_t>(others.size() / 2), others.end());
    const double median = others[others.size() / 2];
    if (rate >= tuning_.SlowPart * median) {
      slowSince_.erase(number);
      continue;
    }
    const auto [since, fresh] = slowSince_.try_emplace(number, s.Now);
    if (fresh || s.Now - since->second < tuning_.SlowFor) continue;
    slowSince_.erase(since);
    ++swaps_;
    return {Decision::Kind::kSwap, 1, number,
            fmt::format("connection {} brings {}, the others {} each", number, rateText(rate),
                        rateText(median))};
  }
  return hold();
}

}  // namespace schedule
