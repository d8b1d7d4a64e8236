#include "cmd/quayc/first_leases.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace {

using quayc::ByteSpan;
using quayc::FirstLeases;
using quayc::SegmentTable;
using Lease = SegmentTable::Lease;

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
  first.Deal(t, {*t.Claim(), *t.Claim()}, true);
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
  first.Deal(t, {*t.Claim()}, true);
  EXPECT_FALSE(first.Take(std::stop_token()).Lease);
  EXPECT_EQ(t.Claim(), (Lease{0, 0}));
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
    first.Deal(t, {*t.Claim(), *t.Claim()}, true);
    ASSERT_TRUE(first.Take(std::stop_token()).Lease);
    // The second connection stopped before it was made.
  }
  EXPECT_EQ(t.Claim(), (Lease{1, 100}));
  EXPECT_EQ(t.Claim(), (Lease{2, 200}));
  EXPECT_FALSE(t.Claim()) << "the lease that was taken is still held";
}

}  // namespace
