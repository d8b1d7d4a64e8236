/*
 * Decides when a connection that has gone quiet should be given up, and words the message about
 * it. A request runs from Began through Arrived to Ended, each leaving times in the line's
 * atomics. Stalled gathers the times of every line into one StallSigns and hands it to the rule,
 * which only compares numbers. The mutex guards the list of lines, not their times, so arrivals
 * never wait for it.
 */
#include "cmd/quayc/schedule/stall_watch.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/units/size.h"

namespace schedule {

namespace {
using Clock = std::chrono::steady_clock;

Clock::time_point at(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }
// The arrival of a line that has brought nothing yet.
constexpr Clock::rep kNever = Clock::time_point::min().time_since_epoch().count();
}  // namespace

Clock::duration StallRule::Limit(Clock::duration longestGap, int fruitless,
                                 Clock::duration roundTrip) const {
  // With a longest gap of 200 ms and a round trip of 50 ms, the defaults give max(300, 400, 800) =
  // 800 ms; two fruitless replacements make it 3.2 s.
  Clock::duration limit = std::max({Floor, roundTrip * FloorTrips, longestGap * GapFactor});
  return limit * (1 << std::clamp(fruitless, 0, MaxDoublings));
}

bool StallRule::Stalled(const StallSigns& s) const {
  return s.OthersCanTake && s.Quiet >= Limit(s.LongestGap, s.Fruitless, s.RoundTrip);
}

StallWatch::Line::Line(StallWatch& watch, int number)
    : watch_(watch), number_(number), arrived_(kNever) {
  std::lock_guard lock(watch_.mu_);
  watch_.lines_.push_back(this);
}

// Taking the lock here keeps the line alive until another thread's look through the list has
// finished.
StallWatch::Line::~Line() {
  std::lock_guard lock(watch_.mu_);
  std::erase(watch_.lines_, this);
}

Clock::duration StallWatch::Line::Quiet(Clock::time_point now) const {
  return now - at(since_.load(std::memory_order_relaxed));
}

void StallWatch::Line::Began(Clock::time_point now) {
  // Restarting the quiet time here keeps a worker's idle time between requests from counting as a
  // gap or a stall.
  since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  busy_.store(true, std::memory_order_relaxed);
  began_ = now;
  awaiting_ = true;
}

void StallWatch::Line::Arrived(Clock::time_point now) {
  if (awaiting_) {
    firstByte_ = now - began_;
    awaiting_ = false;
    const Clock::rep shortest = shortestFirst_.load(std::memory_order_relaxed);
    if (shortest == 0 || firstByte_.count() < shortest) {
      // Stored as at least one tick, because 0 means that no first byte has come yet.
      shortestFirst_.store(std::max<Clock::rep>(firstByte_.count(), 1), std::memory_order_relaxed);
    }
  }
  const Clock::rep ticks = now.time_since_epoch().count();
  // Must be read before since_ is overwritten below; for a request's first bytes the gap is the
  // whole wait since Began.
  const Clock::rep gap = ticks - since_.load(std::memory_order_relaxed);
  if (gap > longestGap_.load(std::memory_order_relaxed)) {
    longestGap_.store(gap, std::memory_order_relaxed);
  }
  since_.store(ticks, std::memory_order_relaxed);
  arrived_.store(ticks, std::memory_order_relaxed);
  // Read first, so a line that keeps bringing bytes does not keep writing
  // a value the other lines read.
  if (watch_.fruitless_.load(std::memory_order_relaxed) != 0) {
    watch_.fruitless_.store(0, std::memory_order_relaxed);
  }
}

bool StallWatch::Line::Stalled(Clock::time_point now) {
  // Below the floor nothing else needs a look, and no lock is taken.
  if (Quiet(now) < watch_.rule_.Floor) return false;
  std::lock_guard lock(watch_.mu_);
  if (!watch_.rule_.Stalled(watch_.signsLocked(*this, now))) return false;
  // Counted after the decision and under the lock, so the next line to ask is already measured
  // against the doubled limit.
  watch_.fruitless_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// arrived_ stays as it was, so a line that once brought bytes counts as ready to take work while
// idle.
void StallWatch::Line::Ended() { busy_.store(false, std::memory_order_relaxed); }

StallSigns StallWatch::signsLocked(const Line& line, Clock::time_point now) const {
  StallSigns s;
  s.Quiet = line.Quiet(now);
  s.Fruitless = fruitless_.load(std::memory_order_relaxed);
  const Clock::rep since = line.since_.load(std::memory_order_relaxed);
  for (const Line* other : lines_) {
    // The asking line's own past gaps and round trip count too, hence the skip only after these
    // two.
    s.LongestGap =
        std::max(s.LongestGap, Clock::duration(other->longestGap_.load(std::memory_order_relaxed)));
    s.RoundTrip = std::max(s.RoundTrip,
                           Clock::duration(other->shortestFirst_.load(std::memory_order_relaxed)));
    if (other == &line) continue;
    // A connection that has brought bytes since this one went quiet, or
    // that has brought bytes before and now waits for work: one that never
    // has (a connection still being made) proves nothing.
    const Clock::rep arrived = other->arrived_.load(std::memory_order_relaxed);
    const bool waits = !other->busy_.load(std::memory_order_relaxed) && arrived != kNever;
    if (waits || arrived > since) s.OthersCanTake = true;
  }
  return s;
}

std::string StallText(int number, Clock::duration quiet, std::int64_t held,
                      std::optional<http::ByteSpan> rest) {
  const std::string kept =
      held > 0 ? units::FormatFileSize(held) + " it held written" : "it held nothing";
  // The span's end is exclusive and the text's inclusive: an end of 8388608 prints as 8388607.
  const std::string left =
      rest && !rest->Empty() && rest->End
          ? fmt::format("bytes {}-{} left to the other connections", rest->Begin, *rest->End - 1)
          : std::string("nothing of its range left");
  return fmt::format(
      "connection {} stalled (nothing for {:.1f}s): {}, {}; a new connection "
      "takes its place",
      number, std::chrono::duration<double>(quiet).count(), kept, left);
}

}  // namespace schedule
