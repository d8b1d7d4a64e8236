#include "cmd/quayc/report/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using report::Ticker;

// A clock that only moves when the ticker sleeps, or when the test says so.
struct FakeTime {
  Ticker::Clock::time_point now{};
  std::vector<Ticker::Clock::time_point> sleeps;
  Ticker::Source Source() {
    return {[this] { return now; },
            [this](std::stop_token stop, Ticker::Clock::time_point until) {
              if (stop.stop_requested()) return false;
              sleeps.push_back(until);
              now = until;
              return true;
            }};
  }
};

TEST(Ticker, TicksEverySecondFromTheStart) {
  FakeTime t;
  Ticker ticker(1s, t.Source());
  std::stop_source stop;
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_EQ(t.now.time_since_epoch(), 1s);
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_EQ(t.now.time_since_epoch(), 2s);
}

TEST(Ticker, KeepsOnePendingTickAndDropsTheRest) {
  FakeTime t;
  Ticker ticker(1s, t.Source());
  std::stop_source stop;
  t.now += 3500ms;  // a slow consumer: ticks at 1 s, 2 s and 3 s fell due
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_TRUE(t.sleeps.empty()) << "the pending tick is taken at once";
  ASSERT_TRUE(ticker.Wait(stop.get_token()));
  EXPECT_EQ(t.now.time_since_epoch(), 4s) << "missed ticks are dropped, the grid is kept";
}

TEST(Ticker, StopWinsOverWaiting) {
  FakeTime t;
  Ticker ticker(1s, t.Source());
  std::stop_source stop;
  stop.request_stop();
  t.now += 5s;
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
}

TEST(Ticker, RealClockWakesOnStop) {
  Ticker ticker(1h);
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(ticker.Wait(stop.get_token()));
}

}  // namespace
