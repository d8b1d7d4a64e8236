// A periodic ticker that holds at most one pending tick: ticks that fall due
// while one is still waiting to be taken are dropped. Owned and used by one
// thread; stopping goes through the std::stop_token given to Wait.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace report {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  // The time source, replaceable in tests. sleepUntil returns early, with
  // false, once stop is requested.
  struct Source {
    std::function<Clock::time_point()> now;
    std::function<bool(std::stop_token, Clock::time_point)> sleepUntil;
  };
  static Source RealSource();

  // The first tick falls due one period after construction.
  explicit Ticker(Clock::duration period, Source source = RealSource());

  // Blocks until a tick is due and takes it (true), or until stop is
  // requested (false).
  bool Wait(std::stop_token stop);

 private:
  Clock::duration period_;
  Source source_;
  Clock::time_point next_;
};

}  // namespace report
