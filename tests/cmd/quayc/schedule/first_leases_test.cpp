#include "cmd/quayc/schedule/first_leases.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace {

using http::ByteSpan;
using schedule::FirstLeases;
using schedule::FirstShares;
using schedule::ProbeFlow;
using schedule::SegmentTable;
using Lease = SegmentTable::Lease;
using namespace std::chrono_literals;

SegmentTable threeSegments() {
  return SegmentTable(std::vector<ByteSpan>{{0, 100}, {100, 200}, {200, 300}}, 1000);
}

TEST(FirstLeases, WaitingConnectionsTakeTheDealtLeasesInTurn) {
  SegmentTable t = threeSegments();
  ASSERT_EQ(t.Claim(), (Lease{0, 0}));  // the probe's
  FirstLeases first;
  std::optional<FirstLeases::Dealt> early;
  // One connection is made before the deal and waits for it.
  std::thread waiting([&] { early = first.Take(std::stop_token()); });
  first.Deal(t, FirstLeases::Offer{.Others = 2}, true);
  waiting.join();
  ASSERT_TRUE(early && early->Lease);
  EXPECT_EQ(early->Lease->From, 100);
  const FirstLeases::Dealt late = first.Take(std::stop_token());
  ASSERT_TRUE(late.Lease);
  EXPECT_EQ(late.Lease->From, 200);
  // One more than were dealt: no lease, but the run is ranged, so it works on.
  const FirstLeases::Dealt spare = first.Take(std::stop_token());
  EXPECT_FALSE(spare.Lease);
  EXPECT_TRUE(spare.WorkOn);
}

TEST(FirstShares, TheProbesLeadIsSharedSoAllFinishTogether) {
  struct Case {
    const char* name;
    std::int64_t rest, lead;
    int others;
    FirstShares want;
  };
  constexpr std::int64_t MiB = 1 << 20;
  const Case cases[] = {
      {"no lead: even shares", 3 * MiB, 0, 2, {MiB, MiB, 2}},
      // Each other takes (rest - lead) / 2: its first byte comes lead bytes
      // after the probe's position.
      {"a round trip's lead goes to the probe", 2 * MiB, MiB, 1, {3 * MiB / 2, MiB / 2, 1}},
      {"a lead shared among two others", 4 * MiB, MiB, 2, {2 * MiB, MiB, 2}},
      {"too little for two: one helps", 3 * MiB / 2, MiB, 2, {5 * MiB / 4, MiB / 4, 1}},
      {"the probe is done before another's first byte", MiB, 2 * MiB, 2, {MiB, 0, 0}},
      {"shares below the least are not dealt", 300 << 10, 0, 1, {300 << 10, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schedule::ShareFirst(c.rest, c.lead, c.others), c.want);
  }
}

// A paced link hands bytes over in bursts, and TLS in whole records: the
// rate must come out right wherever within a burst it is read, and for a
// smooth flow too.
TEST(ProbeFlow, TheRateIsThatOfTheBurstsBeforeTheLatest) {
  using us = std::chrono::microseconds;
  struct Piece {
    us at;
    std::int64_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::chrono::milliseconds least;
    us now;       // when it is read
    double want;  // bytes per second
  };
  // 3000 bytes every 5 ms, each burst in three pieces over 0.2 ms: 600000 B/s.
  auto bursts = [](int n, int piecesOfLast) {
    std::vector<Piece> p;
    for (int b = 0; b < n; ++b) {
      for (int i = 0; i < (b == n - 1 ? piecesOfLast : 3); ++i) {
        p.push_back({us(5000 * b + 100 * i), 1000});
      }
    }
    return p;
  };
  std::vector<Piece> smooth;  // 100 bytes every 0.5 ms: 200000 B/s
  for (int i = 0; i < 41; ++i) smooth.push_back({us(500 * i), 100});
  const Case cases[] = {
      {"nothing yet", {}, 0ms, us(0), 0},
      {"only the first burst", bursts(1, 3), 5ms, us(1000), 0},
      {"read at the end of a burst", bursts(3, 3), 10ms, us(10200), 600000},
      {"read within a burst", bursts(3, 1), 10ms, us(10000), 600000},
      {"not measured for that long yet", bursts(3, 3), 11ms, us(10200), 0},
      {"a late first burst counts as a burst",
       {{us(0), 500}, {us(5000), 1000}, {us(10000), 1000}},
       0ms,
       us(10000),
       1500 / 0.010},
      {"a smooth flow", smooth, 10ms, us(20000), 200000},
      {"bursts too close for the least: the bytes after the first piece since it came",
       {{us(0), 1000}, {us(3000), 3000}},
       5ms,
       us(8000),
       3000 / 0.008},
  };
  const auto t0 = ProbeFlow::Clock::time_point(10s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFlow flow;
    std::int64_t bytes = 0;
    for (const Piece& p : c.pieces) {
      flow.Arrived(p.bytes, t0 + p.at);
      bytes += p.bytes;
    }
    EXPECT_EQ(flow.Bytes(), bytes);
    EXPECT_NEAR(flow.Rate(c.least, t0 + c.now), c.want, c.want * 1e-9);
  }
}

TEST(FirstLeases, OnALongRoundTripTheProbeKeepsWhatItBringsMeanwhile) {
  constexpr std::int64_t MiB = 1 << 20;
  SegmentTable t(std::vector<ByteSpan>{{0, 2 * MiB}, {2 * MiB, 4 * MiB}}, MiB);
  const auto owner = t.Claim();
  ASSERT_TRUE(owner);
  // The probe is at 1 MiB and brings 10 MiB/s, measured over 25 ms (a burst
  // of 256 KiB, 25 ms before the latest); a request waits 100 ms for its
  // answer, so the probe brings 1 MiB more before the other connection's
  // first byte.
  ProbeFlow flow;
  const auto now = ProbeFlow::Clock::now();
  flow.Arrived(256 * 1024, now - 25ms);
  flow.Arrived(MiB - 256 * 1024, now);
  FirstLeases first;
  first.Deal(t, FirstLeases::Offer{owner->Segment, 1, 100ms, &flow}, true);
  const FirstLeases::Dealt d = first.Take(std::stop_token());
  ASSERT_TRUE(d.Lease);
  // Of the 3 MiB left, the other takes (3 - 1) / 2 MiB: the last 1 MiB.
  EXPECT_EQ(d.Lease->From, 3 * MiB);
  EXPECT_EQ(t.EndOf(owner->Segment), 3 * MiB);
  EXPECT_EQ(t.EndOf(d.Lease->Segment), 4 * MiB);
}

TEST(FirstLeases, ConnectionsOpenOnceTheProbesConnectionIsMade) {
  struct Case {
    const char* name;
    bool open;  // the probe's connection is made, or the probe ends first
    bool opens;
  };
  const Case cases[] = {{"the probe's connection is made", true, true},
                        {"the probe ended before its connection was made", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirstLeases first;
    std::optional<bool> opens;
    std::thread waiting([&] { opens = first.AwaitOpen(std::stop_token()); });
    if (c.open) {
      first.Open();
    } else {
      first.Close();
    }
    waiting.join();
    EXPECT_EQ(opens, c.opens);
  }
}

TEST(FirstLeases, AClosedDealGivesNothingAndNoWork) {
  FirstLeases first;
  first.Close();
  const FirstLeases::Dealt d = first.Take(std::stop_token());
  EXPECT_FALSE(d.Lease);
  EXPECT_FALSE(d.WorkOn);
  // A deal after the close changes nothing, and its leases go back.
  SegmentTable t = threeSegments();
  first.Deal(t, FirstLeases::Offer{.Others = 1}, true);
  EXPECT_FALSE(first.Take(std::stop_token()).Lease);
  EXPECT_EQ(t.Claim(), (Lease{0, 0}));
}

// The probe's body may end (a fast link brought it all) before a waiting
// connection comes to take its lease. On a short round trip the lease was
// dealt with the offer and is still there to take; on a long one the deal
// waited for the probe's rate, so nothing is dealt and the connection works
// on as a worker.
TEST(FirstLeases, ABodyThatEndsBeforeTheConnectionsComeLeavesWhatWasDealt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds roundTrip;
    std::optional<Lease> lease;
  };
  const Case cases[] = {{"a short round trip: dealt with the offer", 1ms, Lease{1, 100}},
                        {"a long round trip: not dealt yet", 80ms, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentTable t = threeSegments();
    const auto owner = t.Claim();
    ASSERT_TRUE(owner);
    ProbeFlow flow;
    FirstLeases first;
    first.Deal(t, FirstLeases::Offer{owner->Segment, 1, c.roundTrip, &flow}, true);
    first.Close();
    const FirstLeases::Dealt d = first.Take(std::stop_token());
    EXPECT_EQ(d.Lease, c.lease);
    EXPECT_TRUE(d.WorkOn);
  }
}

TEST(FirstLeases, AStopEndsTheWaits) {
  FirstLeases first;
  std::stop_source stop;
  std::optional<FirstLeases::Dealt> d;
  std::optional<bool> opens;
  std::thread waiting([&] {
    opens = first.AwaitOpen(stop.get_token());
    d = first.Take(stop.get_token());
  });
  stop.request_stop();
  waiting.join();
  EXPECT_EQ(opens, false);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Lease);
  EXPECT_FALSE(d->WorkOn);
}

TEST(FirstLeases, LeasesNobodyTookGoBackToTheTable) {
  SegmentTable t = threeSegments();
  {
    FirstLeases first;
    first.Deal(t, FirstLeases::Offer{.Others = 2}, true);
    ASSERT_TRUE(first.Take(std::stop_token()).Lease);
    // The second connection stopped before it was made.
  }
  EXPECT_EQ(t.Claim(), (Lease{1, 100}));
  EXPECT_EQ(t.Claim(), (Lease{2, 200}));
  EXPECT_FALSE(t.Claim()) << "the lease that was taken is still held";
}

}  // namespace
