#include "cmd/quayc/schedule/growth_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace {

using schedule::GrowthRule;
using Kind = GrowthRule::Decision::Kind;
using namespace std::chrono_literals;
constexpr double MiB = 1 << 20;

// A link as the rule sees it: the total rate a number of connections bring.
using Link = std::function<double(int connections)>;

// Every connection held to perConnection, all of them to total.
Link capped(double perConnection, double total) {
  return [=](int n) { return std::min(n * perConnection, total); };
}

// What a run of seconds under the rule came to.
struct runResult {
  int live = 0;    // connections at the end
  int opened = 0;  // connections opened, the first ones included
  int most = 0;    // the most at once
  // When the count last changed, and every time it changed.
  GrowthRule::Clock::duration settledAt{};
  std::vector<std::chrono::milliseconds> changes;
};

// Drives the rule every 50 ms for seconds over link, starting with start
// connections; decisions take effect at once, and a step's connections
// bring their share from the next sample on.
runResult drive(GrowthRule& rule, const Link& link, int start, std::chrono::milliseconds seconds,
                std::int64_t fileSize = std::int64_t{1} << 40,
                const std::function<void(GrowthRule::Sample&)>& tweak = {}) {
  GrowthRule::Sample s;
  const auto t0 = GrowthRule::Clock::time_point{} + 1h;
  s.Now = t0;
  s.RoundTrip = 40ms;
  runResult run{start, start, start, {}, {}};
  double written = 0;
  for (auto t = 0ms; t <= seconds; t += 50ms) {
    s.Now = t0 + t;
    written += link(run.live) * 0.05;
    s.Written = static_cast<std::int64_t>(written);
    s.Live = run.live;
    s.Unclaimed = std::max<std::int64_t>(0, fileSize - s.Written);
    if (tweak) tweak(s);
    const GrowthRule::Decision d = rule.Next(s);
    if (d.kind == Kind::kOpen) {
      EXPECT_FALSE(d.Why.empty());
      run.live += d.Count;
      run.opened += d.Count;
      run.settledAt = t;
      run.changes.push_back(t);
    } else if (d.kind == Kind::kClose) {
      EXPECT_FALSE(d.Why.empty());
      run.live -= d.Count;
      run.settledAt = t;
      run.changes.push_back(t);
    }
    run.most = std::max(run.most, run.live);
  }
  return run;
}

TEST(GrowthRule, GrowsWhileItPaysAndGivesBackTheStepThatBroughtNothing) {
  struct Case {
    const char* name;
    Link link;
    int start, most;
    int liveLeast, liveMost;  // where the count settles
    int openedMost;
    std::chrono::milliseconds settledBy;
  };
  const Case cases[] = {
      // 2 MiB/s a connection, 48 MiB/s in all (24 connections): 3 -> 6,
      // whose new connections each brought what the others bring, so three
      // times the count follows (the step capped at 16): 22, then 38, whose
      // step brought 9%: kept, and growth stops there, the link full within
      // a second.
      {"held down per connection", capped(2 * MiB, 48 * MiB), 3, 64, 24, 38, 38, 1000ms},
      // The same link from 2 connections: 4, 16, 32 (at most 16 a step),
      // then 48, which brings nothing and is given back.
      {"held down, from two", capped(2 * MiB, 48 * MiB), 2, 64, 24, 32, 48, 1500ms},
      // The most the user allows is the limit.
      {"the ceiling", capped(2 * MiB, 48 * MiB), 3, 10, 10, 10, 10, 2000ms},
      // More connections bring nothing: one step, given back.
      {"a link one connection fills", capped(1000 * MiB, 1000 * MiB), 2, 64, 2, 2, 4, 1500ms},
      // A step that brings a little (7%) is kept, and growth stops there.
      {"a plateau", [](int n) { return n <= 2 ? 100 * MiB : 107 * MiB; }, 2, 64, 4, 4, 4, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrowthRule rule(c.start, c.most);
    const runResult run = drive(rule, c.link, c.start, 6000ms);
    EXPECT_GE(run.live, c.liveLeast);
    EXPECT_LE(run.live, c.liveMost);
    EXPECT_LE(run.opened, c.openedMost);
    EXPECT_LE(run.most, c.most);
    EXPECT_LE(run.settledAt, c.settledBy);
  }
}

TEST(GrowthRule, NeverGrowsWhenMoreCouldNotHelp) {
  struct Case {
    const char* name;
    std::int64_t fileSize;
    std::function<void(GrowthRule::Sample&)> tweak;
  };
  const Case cases[] = {
      {"the rate cap is reached", std::int64_t{1} << 40,
       [](GrowthRule::Sample& s) { s.CapReached = true; }},
      {"the server asked for no new request", std::int64_t{1} << 40,
       [](GrowthRule::Sample& s) { s.Held = true; }},
      // Three connections at 2 MiB/s with 5 MiB left: a fourth would find
      // nothing worth a request.
      {"the end of the file", 5 << 20, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrowthRule rule(3, 64);
    const runResult run = drive(rule, capped(2 * MiB, 48 * MiB), 3, 3000ms, c.fileSize, c.tweak);
    EXPECT_EQ(run.opened, 3);
    EXPECT_EQ(run.live, 3);
  }
}

// On a short round trip a connection's share is worth a fifth of a second
// of its rate: 20 MiB left for three connections of 33 MiB/s is no room
// for a fourth, 200 MiB is.
TEST(GrowthRule, TheEndOfTheFileOnAShortRoundTrip) {
  const auto loopback = [](GrowthRule::Sample& s) { s.RoundTrip = 1ms; };
  struct Case {
    const char* name;
    std::int64_t fileSize;
    bool grows;
  };
  const Case cases[] = {
      {"20 MiB left", 20 << 20, false},
      {"200 MiB left", std::int64_t{200} << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrowthRule rule(3, 64);
    // Each connection 33 MiB/s, the link 1000: room for many, were there
    // bytes for them.
    const runResult run = drive(rule, capped(33 * MiB, 1000 * MiB), 3, 300ms, c.fileSize, loopback);
    EXPECT_EQ(run.opened > 3, c.grows);
  }
}

// A server that asked for no new request (a Retry-After, a RateLimit quota
// with nothing left) holds growth until the time it named; then growth goes
// on as it would have.
TEST(GrowthRule, AServersHoldDelaysGrowthUntilItEnds) {
  GrowthRule rule(3, 64);
  const auto t0 = GrowthRule::Clock::time_point{} + 1h;
  const runResult run = drive(rule, capped(2 * MiB, 48 * MiB), 3, 4000ms, std::int64_t{1} << 40,
                              [&](GrowthRule::Sample& s) { s.Held = s.Now < t0 + 2s; });
  ASSERT_FALSE(run.changes.empty());
  EXPECT_GE(run.changes.front(), 2000ms);
  EXPECT_GE(run.live, 24);
}

// A step is judged once every connection it opened has brought a first
// byte: while one still waits (handshakes, the first request's round
// trip), up to five round trips, no rate is read, and steps come that much
// further apart.
TEST(GrowthRule, AStepIsJudgedOnceItsConnectionsHaveBroughtAFirstByte) {
  const auto apart = [](const runResult& run) {
    std::chrono::milliseconds least = 1h;
    for (std::size_t i = 1; i < run.changes.size(); ++i) {
      least = std::min(least, run.changes[i] - run.changes[i - 1]);
    }
    return least;
  };
  GrowthRule quick(2, 64), waiting(2, 64);
  const runResult a = drive(quick, capped(2 * MiB, 48 * MiB), 2, 3000ms);
  const runResult b = drive(waiting, capped(2 * MiB, 48 * MiB), 2, 3000ms, std::int64_t{1} << 40,
                            [](GrowthRule::Sample& s) { s.Waiting = 1; });
  ASSERT_GE(a.changes.size(), 2u);
  ASSERT_GE(b.changes.size(), 2u);
  // A round trip and a window (40 + 200 ms) once settled; five round
  // trips more (200 ms) while a connection waits.
  EXPECT_GE(apart(a), 240ms);
  EXPECT_LT(apart(a), 440ms);
  EXPECT_GE(apart(b), 440ms);
}

TEST(GrowthRule, ARefusalLowersTheCeilingForTheRestOfTheRun) {
  GrowthRule rule(3, 64);
  GrowthRule::Sample s;
  s.Now = GrowthRule::Clock::time_point{} + 1h;
  s.RoundTrip = 40ms;
  s.Live = 12;
  s.Unclaimed = std::int64_t{1} << 40;
  EXPECT_EQ(rule.Refused(6, "HTTP 503 Service Unavailable"),
            "refused: HTTP 503 Service Unavailable; at most 6 connections from now on");
  EXPECT_EQ(rule.Ceiling(), 6);
  // Said once: a later refusal at that count lowers nothing.
  EXPECT_EQ(rule.Refused(6, "HTTP 503 Service Unavailable"), "");
  const GrowthRule::Decision d = rule.Next(s);
  EXPECT_EQ(d.kind, Kind::kClose);
  EXPECT_EQ(d.Count, 6);
  // No growth after it, however well the six do.
  const runResult run = drive(rule, capped(2 * MiB, 48 * MiB), 6, 5000ms);
  EXPECT_EQ(run.opened, 6);
}

// With mirrors that have each refused a connection, the sources take no
// more than their ceilings summed: growth stops there, below the user's
// most, and never closes what it has for that; with the bound above the
// most, the most is the limit.
TEST(GrowthRule, TheSourcesCeilingsBoundTheGrowth) {
  struct Case {
    const char* name;
    int sourcesTake;
    int live;
  };
  const Case cases[] = {
      {"the sources take 10 in all", 10, 10},
      {"the sources take what the run starts with", 3, 3},
      {"the sources take more than the most", 80, 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrowthRule rule(3, 64);
    const runResult run = drive(rule, capped(2 * MiB, 48 * MiB), 3, 4000ms, std::int64_t{1} << 40,
                                [&](GrowthRule::Sample& s) { s.Most = c.sourcesTake; });
    EXPECT_LE(run.most, std::min(c.sourcesTake, 64));
    EXPECT_EQ(run.live, c.live);
  }
}

TEST(GrowthRule, AConnectionFarSlowerThanTheOthersIsSwappedAFewTimesARun) {
  GrowthRule rule(4, 4);
  GrowthRule::Sample s;
  const auto t0 = GrowthRule::Clock::time_point{} + 1h;
  s.RoundTrip = 40ms;
  s.Live = 4;
  s.Unclaimed = std::int64_t{1} << 40;
  int swaps = 0;
  std::vector<int> swapped;
  for (auto t = 0ms; t <= 30000ms; t += 50ms) {
    s.Now = t0 + t;
    s.Written += static_cast<std::int64_t>(31 * MiB * 0.05);
    // Connection 2 brings a tenth of the others' rate; a rate of a third
    // of theirs (connection 3) is no reason to swap.
    s.Rates = {{1, 10 * MiB}, {2, 1 * MiB}, {3, 3.5 * MiB}, {4, 10 * MiB}};
    const GrowthRule::Decision d = rule.Next(s);
    if (d.kind == Kind::kSwap) {
      ++swaps;
      swapped.push_back(d.Connection);
      EXPECT_GE(t, 3000ms) << "slow for a few seconds first";
    }
  }
  EXPECT_EQ(swaps, 3) << "at most a few a run";
  EXPECT_EQ(swapped, (std::vector<int>{2, 2, 2}));
}

}  // namespace
