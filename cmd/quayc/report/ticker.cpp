#include "cmd/quayc/report/ticker.h"

#include "util/core/stop_wait.h"

namespace report {

Ticker::Source Ticker::RealSource() {
  return Source{[] { return Clock::now(); },
                [](std::stop_token stop, Clock::time_point deadline) {
                  return core::WaitUntil(std::move(stop), deadline);
                }};
}

Ticker::Ticker(Clock::duration period, Source source)
    : period_(period), source_(std::move(source)), next_(source_.now() + period) {}

bool Ticker::Wait(std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    Clock::time_point now = source_.now();
    if (now >= next_) {
      // Take the pending tick; every boundary already passed beyond it was
      // dropped, so the next tick is the first boundary after now.
      auto missed = (now - next_) / period_;
      next_ += period_ * (missed + 1);
      return true;
    }
    if (!source_.sleepUntil(stop, next_)) return false;
  }
}

}  // namespace report
