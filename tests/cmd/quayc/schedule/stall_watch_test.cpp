#include "cmd/quayc/schedule/stall_watch.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using http::ByteSpan;
using schedule::StallRule;
using schedule::StallSigns;
using schedule::StallWatch;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The rule's gaps and doublings, with a floor of a second and none in
// round trips.
TEST(StallRule, Table) {
  struct Case {
    const char* name;
    StallSigns signs;
    bool stalled;
  };
  const Case cases[] = {
      {"quiet for less than the floor", {900ms, 0ms, true, 0}, false},
      {"quiet for the floor while another can take its work", {1s, 0ms, true, 0}, true},
      {"quiet for long, but nobody else can take its work", {50s, 0ms, false, 0}, false},
      {"short gaps leave the floor", {1s, 200ms, true, 0}, true},
      {"long gaps raise the limit to four of them", {3900ms, 1s, true, 0}, false},
      {"quiet for four of the longest gaps", {4s, 1s, true, 0}, true},
      {"one connection given up in vain doubles the limit", {1900ms, 0ms, true, 1}, false},
      {"quiet for the doubled limit", {2s, 0ms, true, 1}, true},
      {"two given up in vain double it twice", {3900ms, 0ms, true, 2}, false},
      {"the doubling stops after five", {32s, 0ms, true, 9}, true},
      {"just short of five doublings", {31s, 0ms, true, 9}, false},
      {"doublings of a limit the gaps raised", {8s, 1s, true, 1}, true},
  };
  const StallRule rule{.Floor = 1s, .FloorTrips = 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule.Stalled(c.signs), c.stalled);
  }
}

// The rule as it stands: a floor of eight of the pass's round trips, never
// less than what a lost segment's retransmission takes (Linux waits at
// least 0.2 s for it) and a busy machine's pause.
TEST(StallRule, TheFloorIsInRoundTripsAndLetsARetransmissionPass) {
  struct Case {
    const char* name;
    StallSigns signs;
    bool stalled;
  };
  const Case cases[] = {
      {"a retransmission after the shortest timeout", {250ms, 0ms, true, 0, 1ms}, false},
      {"quiet for the floor on a short round trip", {300ms, 0ms, true, 0, 1ms}, true},
      {"no round trip known yet", {300ms, 0ms, true, 0, 0ms}, true},
      {"short of eight round trips of a long link", {790ms, 0ms, true, 0, 100ms}, false},
      {"eight round trips of a long link", {800ms, 0ms, true, 0, 100ms}, true},
      {"long gaps raise it still", {1190ms, 300ms, true, 0, 10ms}, false},
      {"four of the longest gaps", {1200ms, 300ms, true, 0, 10ms}, true},
      {"given up in vain, doubled", {590ms, 0ms, true, 1, 1ms}, false},
      {"quiet for the doubled floor", {600ms, 0ms, true, 1, 1ms}, true},
      {"nobody else can take its work", {1min, 0ms, false, 0, 1ms}, false},
  };
  const StallRule rule;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule.Stalled(c.signs), c.stalled);
  }
}

// Two connections of a pass on a clock the test moves: one brings bytes
// every 10 ms, the other went quiet at the start.
class StallWatchTest : public ::testing::Test {
 protected:
  // a brings bytes every 10 ms from t0_ up to until; b began at t0_.
  void bring(StallWatch::Line& line, Clock::duration until) {
    for (Clock::duration t = 10ms; t <= until; t += 10ms) line.Arrived(t0_ + t);
  }

  const Clock::time_point t0_ = Clock::now();
  // A floor of a second, and none in round trips: the watch's own
  // bookkeeping, apart from the floor's numbers.
  StallWatch watch_{StallRule{.Floor = 1s, .FloorTrips = 0}};
};

TEST_F(StallWatchTest, AQuietConnectionStallsWhileAnotherBringsBytes) {
  StallWatch::Line a(watch_, 1), b(watch_, 2);
  a.Began(t0_);
  b.Began(t0_);
  bring(a, 990ms);
  EXPECT_FALSE(b.Stalled(t0_ + 990ms));
  bring(a, 1s);
  EXPECT_TRUE(b.Stalled(t0_ + 1s));
  EXPECT_EQ(b.Quiet(t0_ + 1s), 1s);
  EXPECT_EQ(a.Number(), 1);
  EXPECT_EQ(b.Number(), 2);
  // The one that brings bytes is never the one given up.
  EXPECT_FALSE(a.Stalled(t0_ + 1s));
}

TEST_F(StallWatchTest, WhenEveryConnectionIsQuietNoneIsGivenUp) {
  StallWatch::Line a(watch_, 1), b(watch_, 2);
  a.Began(t0_);
  bring(a, 100ms);
  b.Began(t0_ + 200ms);  // after a's last bytes
  EXPECT_FALSE(a.Stalled(t0_ + 1min));
  EXPECT_FALSE(b.Stalled(t0_ + 1min));
}

TEST_F(StallWatchTest, AConnectionWaitingForWorkCanTakeOver) {
  StallWatch::Line a(watch_, 1), b(watch_, 2);
  a.Began(t0_);
  bring(a, 100ms);
  a.Ended();  // its lease is done; it waits for another
  b.Began(t0_ + 200ms);
  EXPECT_FALSE(b.Stalled(t0_ + 1100ms));
  EXPECT_TRUE(b.Stalled(t0_ + 1200ms));
}

TEST_F(StallWatchTest, AConnectionThatNeverBroughtAByteProvesNothing) {
  StallWatch::Line a(watch_, 1), b(watch_, 2);
  a.Began(t0_);  // the probe waits for its head
  // b waits to be opened, or for work, and has brought nothing yet.
  EXPECT_FALSE(a.Stalled(t0_ + 1min));
  b.Began(t0_ + 1s);
  b.Ended();
  EXPECT_FALSE(a.Stalled(t0_ + 1min));
}

TEST_F(StallWatchTest, AConnectionAloneIsNeverGivenUp) {
  std::optional<StallWatch::Line> a(std::in_place, watch_, 1);
  StallWatch::Line b(watch_, 2);
  a->Began(t0_);
  bring(*a, 100ms);
  a->Ended();
  b.Began(t0_ + 200ms);
  a.reset();  // its worker is done with the pass
  EXPECT_FALSE(b.Stalled(t0_ + 1min));
}

TEST_F(StallWatchTest, TheLimitFollowsTheLongestWaitThatEndedWithBytes) {
  StallWatch::Line a(watch_, 1), b(watch_, 2);
  a.Began(t0_);
  a.Arrived(t0_ + 500ms);  // a first byte after half a second
  b.Began(t0_ + 500ms);
  for (Clock::duration t = 510ms; t <= 3s; t += 10ms) a.Arrived(t0_ + t);
  EXPECT_FALSE(b.Stalled(t0_ + 2490ms));
  EXPECT_TRUE(b.Stalled(t0_ + 2500ms)) << "four times the longest wait";
}

TEST_F(StallWatchTest, ConnectionsGivenUpInVainDoubleTheLimitUntilBytesArrive) {
  StallWatch::Line a(watch_, 1), b(watch_, 2);
  a.Began(t0_);
  bring(a, 100ms);
  a.Ended();
  b.Began(t0_ + 100ms);
  EXPECT_TRUE(b.Stalled(t0_ + 1100ms));
  b.Ended();
  // Its replacement brings nothing either: two seconds now.
  b.Began(t0_ + 1100ms);
  EXPECT_FALSE(b.Stalled(t0_ + 3s));
  EXPECT_TRUE(b.Stalled(t0_ + 3100ms));
  b.Ended();
  // Bytes arrive on the next one: the floor again.
  b.Began(t0_ + 3100ms);
  b.Arrived(t0_ + 3200ms);
  EXPECT_TRUE(b.Stalled(t0_ + 4200ms));
}

// The pass's round trip is read from its connections' waits for a first
// byte: of each one's shortest, the longest.
TEST(StallWatch, TheFloorFollowsTheSlowestConnectionsRoundTrip) {
  StallWatch watch;
  StallWatch::Line a(watch, 1), b(watch, 2), c(watch, 3);
  const Clock::time_point t0 = Clock::now();
  // a's requests wait 80 ms, then 70 ms, for their first bytes; c's 10 ms.
  a.Began(t0);
  a.Arrived(t0 + 80ms);
  a.Began(t0 + 80ms);
  a.Arrived(t0 + 150ms);
  c.Began(t0);
  c.Arrived(t0 + 10ms);
  for (Clock::duration t = 160ms; t <= 2s; t += 10ms) a.Arrived(t0 + t);
  // b went quiet at 200 ms: eight of a's 70 ms, not of c's 10 ms, nor the
  // floor alone, nor four of a's longest gap (320 ms).
  b.Began(t0 + 200ms);
  EXPECT_FALSE(b.Stalled(t0 + 750ms));
  EXPECT_TRUE(b.Stalled(t0 + 760ms));
}

TEST(StallText, SaysWhereTheBytesWent) {
  struct Case {
    std::int64_t held;
    std::optional<ByteSpan> rest;
    const char* want;
  };
  const Case cases[] = {
      {98304, ByteSpan{4194304, 8388608},
       "connection 2 stalled (nothing for 1.2s): 96.00KB it held written, bytes 4194304-8388607 "
       "left to the other connections; a new connection takes its place"},
      {0, ByteSpan{100, 100},
       "connection 2 stalled (nothing for 1.2s): it held nothing, nothing of its range left; a "
       "new connection takes its place"},
      {10, std::nullopt,
       "connection 2 stalled (nothing for 1.2s): 10.00B it held written, nothing of its range "
       "left; a new connection takes its place"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schedule::StallText(2, 1234ms, c.held, c.rest), c.want);
  }
}

}  // namespace
