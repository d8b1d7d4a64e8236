#include "cmd/quayc/growth.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/scribe/scribe.h"

namespace quayc {

namespace {

using scribe::kLevelInfo;
using Clock = std::chrono::steady_clock;

// A connection's rate is read over this much of its request: long enough
// that a burst of what its socket held does not pass for one.
constexpr std::chrono::seconds kSeatWindow{1};
// The run's rate is read over this much, to tell whether the cap holds it.
constexpr std::chrono::milliseconds kCapWindow{500};
// The cap holds the download back once the run brings this part of it.
constexpr double kCapReached = 0.9;

std::string plural(int n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The rate over the (time, bytes) samples, oldest first; negative while
// they span less than window.
double rateOf(const std::deque<std::pair<Clock::time_point, std::int64_t>>& samples,
              Clock::duration window) {
  if (samples.size() < 2) return -1;
  const auto span = samples.back().first - samples.front().first;
  if (span < window) return -1;
  return static_cast<double>(samples.back().second - samples.front().second) /
         std::chrono::duration<double>(span).count();
}

// Appends (now, bytes) and keeps the last sample at or before the window's
// start, and all after it.
void keep(std::deque<std::pair<Clock::time_point, std::int64_t>>& samples, Clock::time_point now,
          std::int64_t bytes, Clock::duration window) {
  samples.emplace_back(now, bytes);
  while (samples.size() > 2 && samples[1].first <= now - window) samples.pop_front();
}

}  // namespace

Growth::Growth(int start, int ceiling, schedule::GrowthTuning tuning)
    : rule_(start, ceiling, tuning), next_(start + 1), ceiling_(rule_.Ceiling()) {}

Growth::Seat::Seat(Growth& growth, int number) : growth_(growth), number_(number) {
  std::lock_guard lock(growth_.mu_);
  growth_.seats_.push_back(this);
}

Growth::Seat::~Seat() {
  std::lock_guard lock(growth_.mu_);
  growth_.arrivedGone_ += bytes_.load(std::memory_order_relaxed);
  std::erase(growth_.seats_, this);
}

std::stop_token Growth::Seat::Step(std::stop_token pass) {
  std::lock_guard lock(mu_);
  // A callback running on the stopping thread is waited for here; it only
  // stops its own copy of the source.
  link_.reset();
  source_ = std::stop_source();
  link_.emplace(std::move(pass),
                std::function<void()>([s = source_]() mutable { s.request_stop(); }));
  return source_.get_token();
}

void Growth::Seat::InRequest(bool on) {
  if (on) requestSince_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  inRequest_.store(on, std::memory_order_release);
  if (!on && bytes_.load(std::memory_order_relaxed) > 0) {
    brought_.store(true, std::memory_order_relaxed);
  }
}

void Growth::Seat::RoundTrip(Clock::duration rt) {
  if (rt > Clock::duration::zero()) roundTrip_.store(rt.count(), std::memory_order_relaxed);
}

bool Growth::Seat::Refused(const std::string& why) {
  // A connection that has worked is not one the server refuses: its busy
  // answer is met as without growth. A server that counts a connection
  // until it notices its close (one a split cut short) may well refuse its
  // successor for a moment.
  if (bytes_.load(std::memory_order_relaxed) > 0) return false;
  std::lock_guard lock(growth_.mu_);
  // The connections that work: they have brought bytes, and no server
  // refused them since.
  int working = 0;
  for (const Seat* s : growth_.seats_) {
    if (s == this || s->refused_.load(std::memory_order_relaxed)) continue;
    const bool brought = s->brought_.load(std::memory_order_relaxed) ||
                         s->bytes_.load(std::memory_order_relaxed) > 0;
    if (brought && !s->retired_.load(std::memory_order_relaxed)) ++working;
  }
  if (working == 0) return false;
  refused_.store(true, std::memory_order_relaxed);
  growth_.refusals_.push_back({working, why});
  return true;
}

void Growth::Seat::Asks(int source) {
  asksFrom_.store(bytes_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  asks_.store(source, std::memory_order_relaxed);
}

int Growth::Seat::RefusedBy(int source) const {
  // As in Refused: a connection that has worked for source is met as
  // without growth.
  if (bytes_.load(std::memory_order_relaxed) > asksFrom_.load(std::memory_order_relaxed)) {
    return 0;
  }
  std::lock_guard lock(growth_.mu_);
  int working = 0;
  for (const Seat* s : growth_.seats_) {
    if (s == this || s->asks_.load(std::memory_order_relaxed) != source) continue;
    if (s->retired_.load(std::memory_order_relaxed)) continue;
    if (s->bytes_.load(std::memory_order_relaxed) > s->asksFrom_.load(std::memory_order_relaxed))
      ++working;
  }
  return working;
}

void Growth::Seat::Hold(std::chrono::seconds wait) {
  std::lock_guard lock(growth_.mu_);
  growth_.heldUntil_ = std::max(growth_.heldUntil_, Clock::now() + wait);
}

int Growth::Ceiling() const {
  std::lock_guard lock(mu_);
  return ceiling_;
}

std::map<int, double> Growth::ratesLocked(Clock::time_point now) {
  std::map<int, double> rates;
  for (const Seat* s : seats_) {
    auto& samples = seatBytes_[s->number_];
    keep(samples, now, s->bytes_.load(std::memory_order_relaxed), kSeatWindow);
    // Only a connection whose request has run the whole window has a rate
    // of its own: one that waits for work is not slow.
    const Clock::time_point since{
        Clock::duration(s->requestSince_.load(std::memory_order_relaxed))};
    if (!s->inRequest_.load(std::memory_order_acquire) || now - since < kSeatWindow) continue;
    if (s->retired_.load(std::memory_order_relaxed)) continue;
    // The rates are what a swap is chosen from.
    if (s->kept_.load(std::memory_order_relaxed)) continue;
    if (const double r = rateOf(samples, kSeatWindow); r >= 0) rates[s->number_] = r;
  }
  // Forget the connections that left.
  for (auto it = seatBytes_.begin(); it != seatBytes_.end();) {
    const bool alive = std::any_of(seats_.begin(), seats_.end(),
                                   [&](const Seat* s) { return s->number_ == it->first; });
    it = alive ? std::next(it) : seatBytes_.erase(it);
  }
  return rates;
}

int Growth::retireLocked(int n) {
  std::vector<Seat*> open;
  for (Seat* s : seats_) {
    if (!s->retired_.load(std::memory_order_relaxed) &&
        !s->refused_.load(std::memory_order_relaxed))
      open.push_back(s);
  }
  // Those that wait for work first (nothing of theirs is cut short), then
  // the last opened.
  std::sort(open.begin(), open.end(), [](const Seat* a, const Seat* b) {
    const bool aWaits = !a->inRequest_.load(std::memory_order_relaxed);
    const bool bWaits = !b->inRequest_.load(std::memory_order_relaxed);
    if (aWaits != bWaits) return aWaits;
    return a->number_ > b->number_;
  });
  // The last one stays, whatever is asked.
  const int count = std::min<int>(n, static_cast<int>(open.size()) - 1);
  for (int i = 0; i < count; ++i) {
    Seat& s = *open[static_cast<std::size_t>(i)];
    s.retired_.store(true, std::memory_order_release);
    // One that waits for work ends now; one in a request finishes its
    // lease first.
    if (!s.inRequest_.load(std::memory_order_acquire)) {
      std::lock_guard lock(s.mu_);
      s.source_.request_stop();
    }
  }
  return std::max(count, 0);
}

bool Growth::swapLocked(int number) {
  for (Seat* s : seats_) {
    if (s->number_ != number || !s->inRequest_.load(std::memory_order_acquire)) continue;
    if (s->kept_.load(std::memory_order_relaxed)) return false;
    s->swap_.store(true, std::memory_order_release);
    std::lock_guard lock(s->mu_);
    s->source_.request_stop();
    return true;
  }
  return false;
}

void Growth::Tick(const schedule::SegmentTable& table, double cap, int most, const Open& open) {
  const Clock::time_point now = Clock::now();
  // The table's lock is never held with the growth's.
  const std::int64_t ungranted = table.Ungranted();
  std::vector<std::string> lines;
  schedule::GrowthRule::Sample s;
  s.Now = now;
  s.Unclaimed = ungranted;
  s.Most = most;
  std::unique_lock lock(mu_);
  std::int64_t arrived = arrivedGone_;
  for (const Seat* seat : seats_) arrived += seat->bytes_.load(std::memory_order_relaxed);
  keep(written_, now, arrived, kCapWindow);
  const double runRate = rateOf(written_, kCapWindow);
  s.Written = arrived;
  s.CapReached = cap > 0 && runRate >= kCapReached * cap;
  for (const refusal& r : refusals_) {
    if (std::string line = rule_.Refused(r.working, r.why); !line.empty()) {
      lines.push_back(std::move(line));
    }
  }
  refusals_.clear();
  ceiling_ = rule_.Ceiling();
  Clock::duration roundTrip{};
  for (const Seat* seat : seats_) {
    if (seat->retired_.load(std::memory_order_relaxed) ||
        seat->refused_.load(std::memory_order_relaxed)) {
      continue;
    }
    ++s.Live;
    if (seat->bytes_.load(std::memory_order_relaxed) == 0) ++s.Waiting;
    const Clock::duration rt{seat->roundTrip_.load(std::memory_order_relaxed)};
    if (rt > Clock::duration::zero() && (roundTrip == Clock::duration::zero() || rt < roundTrip)) {
      roundTrip = rt;
    }
  }
  s.RoundTrip = roundTrip;
  s.Held = now < heldUntil_;
  s.Rates = ratesLocked(now);
  const schedule::GrowthRule::Decision d = rule_.Next(s);
  using Kind = schedule::GrowthRule::Decision::Kind;
  int opened = 0;
  switch (d.kind) {
    case Kind::kHold: break;
    case Kind::kOpen: {
      const int live = s.Live;
      // Started without the lock: each new worker's seat takes it.
      lock.unlock();
      while (opened < d.Count && open(TakeNumber())) ++opened;
      if (opened > 0) {
        lines.push_back(fmt::format("opening {} more {}, {} in all: {}", opened,
                                    opened == 1 ? "connection" : "connections", live + opened,
                                    d.Why));
      }
      break;
    }
    case Kind::kClose:
      if (const int closed = retireLocked(d.Count); closed > 0) {
        lines.push_back(fmt::format("closing {} once their ranges are done, {} left: {}",
                                    plural(closed, "connection", "connections"), s.Live - closed,
                                    d.Why));
      }
      break;
    case Kind::kSwap:
      if (swapLocked(d.Connection)) {
        lines.push_back(
            fmt::format("swapping connection {} for a new one once it has given its range back: {}",
                        d.Connection, d.Why));
      }
      break;
  }
  if (lock.owns_lock()) lock.unlock();
  for (const std::string& line : lines) {
    scribe::DefaultLogger()->Logf(kLevelInfo, "%s", line);
  }
}

}  // namespace quayc
