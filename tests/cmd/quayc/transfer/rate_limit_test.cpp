#include "cmd/quayc/transfer/rate_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using transfer::RateLimit;
using Clock = std::chrono::steady_clock;

TEST(ParseRate, Table) {
  struct Case {
    const char* text;
    std::int64_t want;  // -1: refused
    const char* reason = "";
  };
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"100000", 100000},
      {"10K", 10240},
      {"10k", 10240},
      {"10M", 10485760},
      {"1G", 1073741824},
      {"1.5M", 1572864},
      {"0.5K", 512},
      {".5K", 512},
      {"2.", 2},
      {"0.0", 0},
      {"1024G", std::int64_t{1} << 40},
      {"1025G", -1, "value out of range"},
      {"1099511627777", -1, "value out of range"},
      {"99999999999999999999999M", -1, "value out of range"},
      {"0.5", -1, "value out of range"},  // below a byte per second
      {"", -1, "parse error"},
      {"M", -1, "parse error"},
      {".", -1, "parse error"},
      {"-1M", -1, "parse error"},
      {"+1M", -1, "parse error"},
      {"10MB", -1, "parse error"},
      {"10 M", -1, "parse error"},
      {"1e6", -1, "parse error"},
      {"1.2.3", -1, "parse error"},
      {"0x10", -1, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string reason;
    std::optional<std::int64_t> got = transfer::ParseRate(c.text, reason);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(reason, c.reason);
    } else {
      ASSERT_TRUE(got.has_value()) << reason;
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(reason, "");
    }
  }
}

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point now{};
  RateLimit::Clock Source() {
    return [this] { return now; };
  }
};

TEST(RateLimit, SizesFollowTheRate) {
  struct Case {
    std::int64_t rate, capacity, quantum;
  };
  const Case cases[] = {
      {20 << 20, 1 << 20, 209715},  // a hundredth of a second's worth
      {1 << 20, 52428, 16384},      // a chunk, more than a hundredth
      {1000, 50, 50},               // never more than the bucket holds
      {1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    FakeClock clock;
    RateLimit limit(c.rate, clock.Source());
    EXPECT_EQ(limit.Capacity(), c.capacity);
    EXPECT_EQ(limit.Quantum(), c.quantum);
    EXPECT_EQ(limit.Tokens(), c.capacity) << "the bucket starts full";
  }
}

// The refill rule, step by step: each step moves the clock, then takes
// bytes or reads the tokens and the wait.
TEST(RateLimit, RefillRule) {
  struct Step {
    std::chrono::nanoseconds advance;
    std::int64_t take;  // 0: only read
    bool taken;
    std::int64_t tokens;
    std::chrono::microseconds wait;
  };
  struct Case {
    const char* name;
    std::int64_t rate;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a chunk may run the bucket into debt, which is paid before the next",
       1000,
       {{0ns, 40, true, 10, 0us},
        {0ns, 30, true, -20, 70ms},  // 70 bytes to a quantum of 50
        {0ns, 1, false, -20, 70ms},
        {20ms, 1, false, 0, 50ms},
        {1ms, 1, true, 0, 50ms}}},
      {"the bucket never holds more than its capacity", 1000, {{10s, 0, false, 50, 0us}}},
      {"fractions of a byte add up across refills",
       2000,
       {{0ns, 100, true, 0, 50ms},
        {333us, 0, false, 0, 49667us},  // 0.666 of a byte
        {333us, 0, false, 1, 0us},      // 1.332
        {333us, 0, false, 1, 0us},      // 1.998
        {1us, 0, false, 2, 0us}}},      // 2.000
      {"time below a microsecond is kept for the next refill",
       1'000'000,
       {{0ns, 50'000, true, 0, 16384us}, {1500ns, 0, false, 1, 0us}, {1500ns, 0, false, 3, 0us}}},
      {"a waiting transfer wakes for a hundredth of a second's worth",
       20 << 20,
       {{0ns, 1 << 20, true, 0, 10ms}, {10ms, 16384, true, 209715 - 16384, 0us}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RateLimit limit(c.rate, clock.Source());
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(n++);
      clock.now += s.advance;
      if (s.take > 0) {
        EXPECT_EQ(limit.Take(s.take), s.taken);
      }
      EXPECT_EQ(limit.Tokens(), s.tokens);
      EXPECT_EQ(limit.Wait(), s.wait);
    }
  }
}

// Takers that take a chunk whenever the bucket lets them and otherwise
// sleep for the wait, on a clock moved by hand: what each takes, per
// second of the clock.
struct Simulation {
  std::int64_t rate;
  std::int64_t chunk = 16 << 10;
  // The seconds each taker stays (a taker that stalls or ends leaves).
  std::vector<std::chrono::seconds> stays;
  std::chrono::seconds length{10};

  // bytes[taker][second]
  std::vector<std::vector<std::int64_t>> Run() const {
    FakeClock clock;
    RateLimit limit(rate, clock.Source());
    std::vector<std::vector<std::int64_t>> bytes(
        stays.size(), std::vector<std::int64_t>(static_cast<std::size_t>(length.count()), 0));
    // Each taker's next wake-up; the earliest goes first, ties in turn.
    std::vector<Clock::time_point> wake(stays.size(), clock.now);
    const Clock::time_point end = clock.now + length;
    for (;;) {
      std::size_t next = stays.size();
      for (std::size_t i = 0; i < stays.size(); ++i) {
        if (Clock::time_point{} + stays[i] <= wake[i]) continue;
        if (next == stays.size() || wake[i] < wake[next]) next = i;
      }
      if (next == stays.size() || wake[next] >= end) break;
      clock.now = std::max(clock.now, wake[next]);
      if (limit.Take(chunk)) {
        auto second = std::chrono::floor<std::chrono::seconds>(clock.now - Clock::time_point{});
        bytes[next][static_cast<std::size_t>(second.count())] += chunk;
        // Moves the taker behind the others that wait at this instant.
        wake[next] = clock.now + 1ns;
      } else {
        wake[next] = clock.now + limit.Wait();
      }
    }
    return bytes;
  }
};

std::int64_t sum(const std::vector<std::int64_t>& v) {
  return std::accumulate(v.begin(), v.end(), std::int64_t{0});
}

TEST(RateLimit, TenSecondsOfGreedyTakersStayAtTheRateWithoutBursts) {
  for (std::int64_t rate :
       {std::int64_t{20} << 20, std::int64_t{1} << 20, std::int64_t{300} << 10}) {
    SCOPED_TRACE(rate);
    Simulation sim{.rate = rate, .stays = {10s, 10s, 10s}};
    auto bytes = sim.Run();
    std::vector<std::int64_t> perSecond(10, 0);
    for (const auto& taker : bytes) {
      for (std::size_t s = 0; s < perSecond.size(); ++s) perSecond[s] += taker[s];
    }
    const std::int64_t total = sum(perSecond);
    const RateLimit probe(rate);
    // The rate over the whole window, give or take the bucket's start and a
    // chunk per taker.
    EXPECT_GE(total, 10 * rate - 3 * sim.chunk);
    EXPECT_LE(total, 10 * rate + probe.Capacity() + 3 * sim.chunk);
    // No second above the rate by more than the bucket and a chunk per taker.
    for (std::size_t s = 0; s < perSecond.size(); ++s) {
      SCOPED_TRACE(s);
      EXPECT_LE(perSecond[s], rate + probe.Capacity() + 3 * sim.chunk);
    }
    // Every taker gets a fair part of it.
    for (const auto& taker : bytes) EXPECT_GE(sum(taker), total / 3 / 2);
  }
}

TEST(RateLimit, ATakerThatLeavesLeavesItsShareToTheOthers) {
  const std::int64_t rate = 4 << 20;
  Simulation sim{.rate = rate, .stays = {10s, 4s, 2s}};
  auto bytes = sim.Run();
  for (std::size_t s = 5; s < 10; ++s) {
    SCOPED_TRACE(s);
    // From the fifth second on the first taker is alone, at the full rate.
    EXPECT_GE(bytes[0][s], rate - 2 * sim.chunk);
    EXPECT_LE(bytes[0][s], rate + 2 * sim.chunk);
    EXPECT_EQ(bytes[1][s] + bytes[2][s], 0);
  }
  // While all three take, the three together stay at the rate.
  EXPECT_LE(bytes[0][1] + bytes[1][1] + bytes[2][1], rate + 3 * sim.chunk);
}

}  // namespace
