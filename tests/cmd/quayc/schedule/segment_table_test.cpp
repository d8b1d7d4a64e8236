#include "cmd/quayc/schedule/segment_table.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using http::ByteSpan;
using http::Range;

using schedule::SegmentTable;
using Lease = SegmentTable::Lease;
using Segment = SegmentTable::Segment;
using namespace std::chrono_literals;

// The plan's inclusive ranges as the table takes them.
std::vector<ByteSpan> spans(const std::vector<Range>& plan) {
  std::vector<ByteSpan> out;
  for (const Range& r : plan) out.push_back(http::SpanOf(r));
  return out;
}

// Segments written as {begin, end, written}.
std::vector<Segment> segments(const std::vector<std::array<std::int64_t, 3>>& rows) {
  std::vector<Segment> out;
  for (const auto& [begin, end, written] : rows) out.push_back({ByteSpan{begin, end}, written});
  return out;
}

// The owner of a lease writes n bytes: it asks for them, then counts them.
void write(SegmentTable& t, const Lease& l, std::int64_t n) {
  std::int64_t limit = t.Grant(l.Segment, l.From + n);
  ASSERT_EQ(limit, l.From + n);
  t.AddWritten(l.Segment, n);
}

TEST(SegmentTable, ClaimsFollowThePlanThenSplitTheLargestInFlight) {
  // Three segments of 100 bytes; splits need at least 10 bytes per half.
  SegmentTable t(spans({{0, 99}, {100, 199}, {200, 299}}), 10);
  auto a = t.Claim(), b = t.Claim(), c = t.Claim();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, (Lease{0, 0}));
  EXPECT_EQ(*b, (Lease{1, 100}));
  EXPECT_EQ(*c, (Lease{2, 200}));

  // a has 60 bytes granted, b 20, c 90: b has the most left (80), so its upper
  // half (160-199) is split off and b's end moves down to 160.
  write(t, *a, 60);
  write(t, *b, 20);
  write(t, *c, 90);
  auto d = t.Claim();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->From, 160);
  EXPECT_EQ(t.EndOf(b->Segment), 160);
  EXPECT_EQ(t.EndOf(d->Segment), 200);
  // The owner that asks for more than its moved end gets only up to it.
  EXPECT_EQ(t.Grant(b->Segment, 200), 160);

  EXPECT_EQ(t.Segments(),
            (segments({{0, 100, 60}, {100, 160, 20}, {160, 200, 0}, {200, 300, 90}})));
  EXPECT_EQ(t.Total(), 170);
}

TEST(SegmentTable, NoSplitBelowTheMinimumPiece) {
  struct Case {
    const char* name;
    std::int64_t written;  // of the only, leased segment [0, 100)
    std::int64_t minPiece;
    bool splits;
  };
  const Case cases[] = {
      {"half of 100 left is 50", 0, 50, true}, {"half of 100 left is below 51", 0, 51, false},
      {"half of 20 left is 10", 80, 10, true}, {"half of 19 left is 9", 81, 10, false},
      {"nothing left", 100, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentTable t(spans({{0, 99}}), c.minPiece);
    auto a = t.Claim();
    ASSERT_TRUE(a);
    if (c.written > 0) write(t, *a, c.written);
    EXPECT_EQ(t.Claim().has_value(), c.splits);
  }
}

TEST(SegmentTable, ResumedSegmentsHaveTheirWrittenBytesFirst) {
  struct Case {
    const char* name;
    std::vector<ByteSpan> written;
    std::vector<std::array<std::int64_t, 3>> want;
  };
  // Two planned ranges: [0, 100) and [100, 200).
  const std::vector<ByteSpan> plan = spans({{0, 99}, {100, 199}});
  const Case cases[] = {
      {"nothing written", {}, {{0, 100, 0}, {100, 200, 0}}},
      {"everything written", {{0, 200}}, {{0, 100, 100}, {100, 200, 100}}},
      {"a prefix of each range", {{0, 30}, {100, 150}}, {{0, 100, 30}, {100, 200, 50}}},
      {"a hole in the middle of a range",
       {{10, 20}, {40, 60}},
       {{0, 10, 0}, {10, 40, 10}, {40, 100, 20}, {100, 200, 0}}},
      {"a span across the ranges' border",
       {{90, 110}},
       {{0, 90, 0}, {90, 100, 10}, {100, 200, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto segs = schedule::ResumeSegments(plan, c.written);
    EXPECT_EQ(segs, segments(c.want));
    // Restored, the table counts exactly the written bytes and hands out
    // only the missing ones.
    auto t = SegmentTable::Restore(segs, 1);
    std::int64_t written = 0;
    for (const ByteSpan& w : c.written) written += *w.Size();
    EXPECT_EQ(t->Total(), written);
    EXPECT_EQ(t->WrittenSpans(), c.written);
  }
}

TEST(SegmentTable, SmallHolesCloseTogetherAreFetchedAsOne) {
  struct Case {
    const char* name;
    std::vector<ByteSpan> written;
    std::vector<ByteSpan> kept;
  };
  // A file of 100 bytes; spans under 10 bytes between holes go.
  const Case cases[] = {
      {"nothing written", {}, {}},
      {"a span between holes, shorter than a piece", {{20, 25}}, {}},
      {"a span between holes, a piece long", {{20, 30}}, {{20, 30}}},
      {"a short span at the start stays", {{0, 5}, {50, 100}}, {{0, 5}, {50, 100}}},
      {"a short span at the end stays", {{0, 40}, {95, 100}}, {{0, 40}, {95, 100}}},
      {"one-byte holes between short spans",
       {{0, 40}, {41, 45}, {46, 50}, {51, 100}},
       {{0, 40}, {51, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schedule::MergeCloseHoles(c.written, 100, 10), c.kept);
  }
  // A planted state of one-byte holes every 100 bytes becomes one request.
  std::vector<ByteSpan> sieve;
  for (std::int64_t at = 0; at < 6'000'000; at += 100) sieve.push_back({at, at + 99});
  auto kept = schedule::MergeCloseHoles(sieve, 6'000'000);
  EXPECT_EQ(kept, (std::vector<ByteSpan>{{0, 99}}));
}

TEST(SegmentTable, ASplitWeighsTheClaimersRateAgainstTheOwners) {
  struct Case {
    const char* name;
    double ownerRate;    // reported with the owner's last grant
    double claimerRate;  // the claimer's own
    std::int64_t from;   // where the claimer's new segment starts
    std::int64_t minPiece = 10;
    double latency = 0;  // until the claimer's first byte, in seconds
  };
  // The owner has 1000 bytes not yet granted, [0, 1000).
  const Case cases[] = {
      {"owner's rate unknown: half", 0, 300, 500},
      {"claimer's rate unknown: half", 100, 0, 500},
      {"equal rates: half", 50, 50, 500},
      {"claimer 4x faster takes 4/5", 100, 400, 200},
      {"claimer 4x slower takes 1/5", 400, 100, 800},
      {"claimer so slow its share is below the minimum piece", 1000, 5, -1},
      {"a faster claimer leaving the owner less than a minimum piece takes it all", 1, 1000, 0},
      {"an owner done within the minimum split time keeps its rest", 20000, 100000, -1},
      {"an owner just over the minimum split time is split", 9000, 9000, 500},
      {"a faster claimer takes all of a rest below the minimum piece", 100, 101, 0, 2000},
      {"a slower claimer leaves a rest below the minimum piece alone", 101, 100, -1, 2000},
      {"equal rates leave a rest below the minimum piece alone", 100, 100, -1, 2000},
      {"an owner done before the claimer's first byte keeps its rest", 100, 1000, -1, 10, 11},
      {"an owner done just after it gives up what it would bring after then", 100, 1000, 910, 10,
       9},
      {"a claimer that starts later takes less", 100, 100, 600, 10, 2},
      {"a faster claimer that starts too late to win leaves a sliver alone", 100, 110, -1, 600, 1},
      {"a faster claimer that starts soon enough takes the sliver too", 100, 110, 0, 600, 0.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentTable t(spans({{0, 999}}), c.minPiece);
    auto a = t.Claim();
    ASSERT_TRUE(a);
    EXPECT_EQ(t.Grant(a->Segment, 0, c.ownerRate), 0);
    auto b = t.Claim(c.claimerRate, c.latency);
    if (c.from < 0) {
      EXPECT_FALSE(b);
      continue;
    }
    ASSERT_TRUE(b);
    EXPECT_EQ(b->From, c.from);
    EXPECT_EQ(t.EndOf(a->Segment), c.from);
  }
}

TEST(SegmentTable, ASplitNeverCutsBelowWhatTheOwnerWasGranted) {
  SegmentTable t(spans({{0, 99}}), 10);
  auto a = t.Claim();
  // Granted up to 80 (gathered in a buffer, say), but only 10 on disk yet.
  EXPECT_EQ(t.Grant(a->Segment, 80), 80);
  t.AddWritten(a->Segment, 10);
  auto b = t.Claim();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->From, 90);  // the upper half of the 20 bytes not granted
  EXPECT_EQ(t.EndOf(a->Segment), 90);
}

TEST(SegmentTable, AFirstDealMovesTheOwnersEndAndSharesTheRestEvenly) {
  struct Case {
    const char* name;
    std::int64_t ownerEnd;
    int count;
    std::int64_t granted;  // of the owner's segment [0, 100), before the deal
    std::vector<std::array<std::int64_t, 3>> want;  // the segments afterwards
  };
  // Three planned segments of 100 bytes; the owner holds the first.
  const Case cases[] = {
      {"the owner takes more, two share the rest",
       140,
       2,
       30,
       {{0, 140, 30}, {140, 220, 0}, {220, 300, 0}}},
      {"one connection is left out", 200, 1, 30, {{0, 200, 30}, {200, 300, 0}, {300, 300, 0}}},
      {"none: the owner takes the whole file",
       150,
       0,
       30,
       {{0, 300, 30}, {300, 300, 0}, {300, 300, 0}}},
      {"never below what the owner was granted",
       20,
       2,
       60,
       {{0, 60, 60}, {60, 180, 0}, {180, 300, 0}}},
      {"never past the file", 400, 2, 30, {{0, 300, 30}, {300, 300, 0}, {300, 300, 0}}},
      {"no more connections than free segments",
       100,
       5,
       0,
       {{0, 100, 0}, {100, 200, 0}, {200, 300, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces too large to split: only a free segment could be claimed.
    SegmentTable t(spans({{0, 99}, {100, 199}, {200, 299}}), 1000);
    auto owner = t.Claim();
    ASSERT_TRUE(owner);
    if (c.granted > 0) write(t, *owner, c.granted);
    auto dealt = t.DealAbove(owner->Segment, c.ownerEnd, c.count);
    ASSERT_TRUE(dealt);
    std::vector<Segment> got = t.Segments();
    // Empty segments sort anywhere among themselves at the end.
    EXPECT_EQ(got, segments(c.want));
    // The new segments are leased, in byte order, and the owner's end holds.
    std::vector<std::int64_t> froms;
    for (const Lease& l : *dealt) froms.push_back(l.From);
    std::vector<std::int64_t> want;
    for (std::size_t i = 1; i < c.want.size(); ++i) {
      if (c.want[i][0] < c.want[i][1]) want.push_back(c.want[i][0]);
    }
    EXPECT_EQ(froms, want);
    EXPECT_EQ(t.Grant(owner->Segment, 1000), c.want[0][1]);
    EXPECT_FALSE(t.Claim()) << "no segment is left free";
  }
}

TEST(SegmentTable, AFirstDealNeedsTheTableAsItsPlanMadeIt) {
  struct Case {
    const char* name;
    std::function<std::optional<Lease>(SegmentTable&)> shape;  // returns the owner's lease
  };
  const Case cases[] = {
      {"another segment is leased",
       [](SegmentTable& t) {
         auto owner = t.Claim();
         t.Claim();
         return owner;
       }},
      {"the owner's segment is not the first", [](SegmentTable& t) { return t.ClaimAt(100); }},
      {"the owner gave its lease back",
       [](SegmentTable& t) {
         auto owner = t.Claim();
         t.Release(owner->Segment);
         return owner;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentTable t(spans({{0, 99}, {100, 199}, {200, 299}}), 10);
    const std::optional<Lease> owner = c.shape(t);
    ASSERT_TRUE(owner);
    const std::vector<Segment> before = t.Segments();
    EXPECT_FALSE(t.DealAbove(owner->Segment, 150, 2));
    EXPECT_EQ(t.Segments(), before);
  }
  // A resumed table, with bytes on disk past the owner's segment.
  auto t = SegmentTable::Restore(segments({{0, 100, 0}, {100, 150, 50}, {150, 300, 0}}));
  auto owner = t->Claim();
  ASSERT_TRUE(owner);
  EXPECT_FALSE(t->DealAbove(owner->Segment, 120, 1));
}

// Under a cap on the run's rate another lease helps only while the leases
// held bring less than the cap (90% of it), and a split would cost what the
// server queued past the cut; a second without a byte written lifts that.
TEST(SegmentTable, UnderACapNoLeaseWhileTheHeldOnesBringTheCap) {
  struct Case {
    const char* name;
    double ownerRate;  // 0: not known yet
    std::chrono::milliseconds quiet;
    bool claims;
  };
  const Case cases[] = {
      {"the owner brings the cap", 100, 0ms, false},
      {"the owner brings 90% of it", 90, 0ms, false},
      {"the owner brings less", 80, 0ms, true},
      {"the owner's rate is not known yet", 0, 0ms, false},
      {"nothing written for a second", 100, 1000ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point(10s);
    SegmentTable t(spans({{0, 999}, {1000, 1999}}), 10);
    t.Cap(100, [&] { return now; });
    auto owner = t.Claim();
    ASSERT_TRUE(owner) << "nothing is held: the first lease is free";
    write(t, *owner, 100);
    if (c.ownerRate > 0) t.Grant(owner->Segment, owner->From + 100, c.ownerRate);
    now += c.quiet;
    EXPECT_EQ(t.Claim().has_value(), c.claims);
  }
}

// What more connections could still share out: every byte not on disk but
// those already granted to an owner, which it brings itself.
TEST(SegmentTable, UngrantedCountsWhatNoOwnerHasInHand) {
  SegmentTable t({ByteSpan{0, 100}, ByteSpan{100, 300}});
  EXPECT_EQ(t.Ungranted(), 300);
  const Lease a = *t.Claim();
  EXPECT_EQ(t.Ungranted(), 300);
  write(t, a, 40);
  EXPECT_EQ(t.Ungranted(), 260);
  // Granted but not yet written is the owner's.
  t.Grant(a.Segment, 70);
  EXPECT_EQ(t.Ungranted(), 230);
  // Given back, the granted bytes not written are free again.
  t.Release(a.Segment);
  EXPECT_EQ(t.Ungranted(), 260);
  SegmentTable open({ByteSpan{0, std::nullopt}});
  EXPECT_EQ(open.Ungranted(), std::numeric_limits<std::int64_t>::max());
}

TEST(SegmentTable, ReleaseKeepsProgressAndAReclaimStartsAtTheFirstMissingByte) {
  SegmentTable t(spans({{0, 99}, {100, 199}}), 1000);
  auto a = t.Claim();
  auto b = t.Claim();
  write(t, *a, 40);
  t.Release(a->Segment);
  EXPECT_EQ(t.Total(), 40);
  EXPECT_EQ(t.FirstMissing(), 40);
  auto again = t.Claim();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Lease{0, 40}));
  // A leased segment is not handed out twice; b's is too small to split.
  EXPECT_FALSE(t.Claim());
  EXPECT_FALSE(t.ClaimAt(150));
  write(t, *again, 60);
  write(t, *b, 100);
  t.Release(again->Segment);
  t.Release(b->Segment);
  EXPECT_TRUE(t.Complete());
  EXPECT_EQ(t.WrittenSpans(), (std::vector<ByteSpan>{{0, 200}}));
}

TEST(SegmentTable, ASegmentWhoseRequestMovedNothingRestsUntilTheNextPass) {
  SegmentTable t(spans({{0, 99}, {100, 199}}), 1000);
  auto a = t.Claim();
  auto b = t.Claim();
  t.Release(a->Segment, /*rest=*/true);
  EXPECT_FALSE(t.Claim());
  {
    // A body already flowing walks it all the same: no server is asked.
    auto walk = t.ClaimAt(0);
    ASSERT_TRUE(walk);
    t.Release(walk->Segment, /*rest=*/true);
  }
  write(t, *b, 100);
  t.Release(b->Segment);
  // Nothing claimable and nobody working: the pass is over, not a busy wait.
  EXPECT_FALSE(t.AwaitClaim(std::stop_token()));
  EXPECT_FALSE(t.Complete());
  t.NewPass();
  EXPECT_EQ(t.Claim(), (Lease{0, 0}));
}

TEST(SegmentTable, ClaimAtWalksInOrderAndStopsAtAHeldSegment) {
  SegmentTable t(spans({{0, 9}, {10, 19}, {20, 29}}), 1000);
  auto held = t.ClaimAt(20);  // another worker holds the last segment
  ASSERT_TRUE(held);
  auto first = t.ClaimAt(0);
  ASSERT_TRUE(first);
  write(t, *first, 10);
  t.Release(first->Segment);
  auto second = t.ClaimAt(10);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->From, 10);
  write(t, *second, 10);
  t.Release(second->Segment);
  EXPECT_FALSE(t.ClaimAt(20));
  EXPECT_FALSE(t.ClaimAt(30));  // past the end
  EXPECT_EQ(t.Extent(), 30);
}

// A walk (the probe's body, a stream) at the start of a neighbour's lease
// takes over the untouched part of it when the owner is in its way: it has
// brought nothing since it was leased, or it is so much slower that by the
// split rule the walk would take all of its rest. The owner's lease then
// ends at what it was granted, and the walk's starts there.
TEST(SegmentTable, AWalkTakesOverANeighbourInItsWay) {
  constexpr std::int64_t kMiB = 1 << 20;
  constexpr double kWalk = 16.0 * kMiB;  // the walk's rate
  struct Case {
    const char* name;
    std::int64_t brought;  // bytes the owner was granted
    double ownerRate;      // as its grants report it; 0: not known
    std::chrono::milliseconds age;
    bool takesOver;
    double latency = 0;  // what the owner's claim expected its first byte to take
  };
  const Case cases[] = {
      {"an owner that brought nothing since it was leased", 0, 0, 150ms, true},
      {"an owner that brought nothing, leased a moment ago", 0, 0, 20ms, false},
      {"an owner that brought nothing, its first byte not overdue", 0, 0, 150ms, false, 0.5},
      {"an owner that brought nothing, its first byte overdue", 0, 0, 1100ms, true, 0.5},
      {"an owner that trickles", 300, 1024, 300ms, true},
      {"an owner that trickles, its rate read from what it brought", 300, 0, 300ms, true},
      {"an owner as fast as the walk", 200 << 10, kWalk, 300ms, false},
      {"an owner with more in hand than the walk would read again", 300 << 10, 1024, 300ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point(10s);
    SegmentTable t(spans({{0, 8 * kMiB - 1}, {8 * kMiB, 16 * kMiB - 1}}));
    t.SetClock([&] { return now; });
    auto walk = t.ClaimAt(0);
    auto owner = t.Claim(0, c.latency);
    ASSERT_TRUE(walk && owner);
    ASSERT_EQ(owner->From, 8 * kMiB);
    if (c.brought > 0) t.Grant(owner->Segment, owner->From + c.brought, c.ownerRate);
    now += c.age;
    write(t, *walk, 8 * kMiB);
    t.Release(walk->Segment);
    auto next = t.ClaimAt(8 * kMiB, kWalk);
    ASSERT_EQ(next.has_value(), c.takesOver);
    if (!c.takesOver) continue;
    EXPECT_EQ(next->From, 8 * kMiB + c.brought) << "past what the owner has in hand";
    EXPECT_EQ(t.EndOf(next->Segment), 16 * kMiB);
    EXPECT_EQ(t.Grant(owner->Segment, 16 * kMiB), 8 * kMiB + c.brought)
        << "the owner's lease ends at what it was granted";
  }
  // Another walk's lease is never taken over.
  auto now = std::chrono::steady_clock::time_point(10s);
  SegmentTable t(spans({{0, 8 * kMiB - 1}, {8 * kMiB, 16 * kMiB - 1}}));
  t.SetClock([&] { return now; });
  ASSERT_TRUE(t.ClaimAt(8 * kMiB));
  now += 1s;
  EXPECT_FALSE(t.ClaimAt(8 * kMiB, kWalk));
}

// A walk waits a moment for a young owner that has brought nothing: its
// lease given back (a refused answer) lets the walk on at once.
TEST(SegmentTable, AWalkWaitsForAYoungOwnerThatHasBroughtNothing) {
  SegmentTable t(spans({{0, 99}, {100, 199}}), 10);
  auto walk = t.ClaimAt(0);
  auto owner = t.Claim();
  ASSERT_TRUE(walk && owner);
  write(t, *walk, 100);
  t.Release(walk->Segment);
  std::thread refused([&] {
    std::this_thread::sleep_for(20ms);
    t.Release(owner->Segment, /*rest=*/true);
  });
  auto next = t.AwaitWalk(std::stop_token(), 100);
  refused.join();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->From, 100) << "a resting segment is walked";
}

// What a neighbour left behind: a walk reads past a few written bytes, and
// past a lease whose owner has every byte of it in hand, to the missing
// bytes after them; not past a long stretch on disk.
TEST(SegmentTable, AWalkReadsPastWhatANeighbourLeftBehind) {
  const std::int64_t skip = SegmentTable::kMaxTakeOverSkip;
  {
    auto t = SegmentTable::Restore(segments({{0, 100, 100}, {100, 1000, 300}, {1000, 2000, 0}}));
    auto walk = t->ClaimAt(100);
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->From, 400);
  }
  {
    auto t = SegmentTable::Restore(
        segments({{0, 100, 100}, {100, 100 + 2 * skip, skip + 1}, {100 + 2 * skip, 4 * skip, 0}}));
    EXPECT_FALSE(t->ClaimAt(100)) << "the bytes on disk are not read again";
    EXPECT_TRUE(t->ClaimAt(100, 0, /*throughWritten=*/true)) << "unless the walk must";
  }
  {
    SegmentTable t(spans({{0, 99}, {100, 199}, {200, 299}}), 10);
    auto walk = t.ClaimAt(0);
    auto owner = t.Claim();
    ASSERT_TRUE(walk && owner);
    // Every byte of the owner's lease is in its hands.
    EXPECT_EQ(t.Grant(owner->Segment, 200), 200);
    write(t, *walk, 100);
    t.Release(walk->Segment);
    auto next = t.ClaimAt(100);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->From, 200);
  }
}

// Once ranges are ended no claim is handed out, free, split or dealt, and
// a claimer waiting while leases are held wakes and ends; a walk goes on,
// and takes over a lease whose owner has brought nothing at once.
TEST(SegmentTable, EndRangesEndsClaimsAndLeavesTheRestToAWalk) {
  // Too small to split: nothing is claimable once the last free segment is.
  SegmentTable t(spans({{0, 99}, {100, 199}, {200, 299}}), 1000);
  auto walk = t.ClaimAt(0);
  auto owner = t.Claim();
  ASSERT_TRUE(walk && owner);
  std::optional<Lease> waited = Lease{};
  std::thread waiter([&] {
    t.Claim();  // the last free segment
    waited = t.AwaitClaim(std::stop_token());
  });
  std::this_thread::sleep_for(20ms);
  t.EndRanges();
  waiter.join();
  EXPECT_FALSE(waited) << "the waiting claimer ends";
  EXPECT_TRUE(t.RangesEnded());
  EXPECT_FALSE(t.Claim());
  EXPECT_FALSE(t.DealAbove(walk->Segment, 50, 1));
  write(t, *walk, 100);
  t.Release(walk->Segment);
  auto next = t.ClaimAt(100);
  ASSERT_TRUE(next) << "the owner has brought nothing";
  EXPECT_EQ(next->From, 100);
}

// Under a cap the first deal holds back like any claim: nothing is dealt
// while the lease held may bring the cap (its rate not known yet).
TEST(SegmentTable, UnderACapAFirstDealDealsNothingWhileTheProbeMayBringTheCap) {
  SegmentTable t(spans({{0, 99}, {100, 199}, {200, 299}}), 10);
  auto now = std::chrono::steady_clock::time_point(10s);
  t.Cap(100, [&] { return now; });
  auto owner = t.Claim();
  ASSERT_TRUE(owner);
  const std::vector<Segment> before = t.Segments();
  EXPECT_FALSE(t.DealAbove(owner->Segment, 150, 2));
  EXPECT_EQ(t.Segments(), before);
  t.Grant(owner->Segment, 10, 50);  // half the cap
  EXPECT_TRUE(t.DealAbove(owner->Segment, 150, 2));
}

// A stream ends where a stretch on disk longer than a walk reads past
// begins; past short ones, and without any, it reaches the end.
TEST(SegmentTable, AStreamEndsWhereALongStretchOnDiskBegins) {
  const std::int64_t skip = SegmentTable::kMaxTakeOverSkip;
  auto t = SegmentTable::Restore(segments({{0, 100, 50},
                                           {100, 200, 10},
                                           {200, 300, 0},
                                           {300, 300 + 2 * skip, 2 * skip},
                                           {300 + 2 * skip, 400 + 2 * skip, 0}}));
  EXPECT_EQ(t->StreamEnd(50), 300);
  EXPECT_EQ(t->StreamEnd(300 + 2 * skip), std::nullopt);
}

TEST(SegmentTable, AWindowHandsOutPiecesFromTheFrontAndNothingPastItsEnd) {
  // Pieces of 10 bytes within the first 35; halves of a piece are below the
  // minimum piece, so nothing is split.
  SegmentTable t(std::vector<ByteSpan>{{0, 100}}, 8);
  t.Window(10, 35);
  auto a = t.Claim(), b = t.Claim(), c = t.Claim();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->From, 0);
  EXPECT_EQ(t.EndOf(a->Segment), 10);
  EXPECT_EQ(b->From, 10);
  EXPECT_EQ(c->From, 20);
  EXPECT_EQ(t.EndOf(c->Segment), 30);
  EXPECT_FALSE(t.Claim()) << "the next piece would end at 40, past the window";
  t.MoveLimit(30);
  EXPECT_FALSE(t.Claim()) << "a window never shrinks";
  t.MoveLimit(40);
  auto d = t.Claim();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->From, 30);
  EXPECT_EQ(t.EndOf(d->Segment), 40);
  // A reader walking in order takes a piece past the window: it waits at
  // the output instead.
  auto walk = t.ClaimAt(40);
  ASSERT_TRUE(walk);
  EXPECT_EQ(t.EndOf(walk->Segment), 50);
  EXPECT_EQ(t.Segments().back().Span, (ByteSpan{50, 100}));
}

TEST(SegmentTable, AWindowSplitsAtTheFrontFirst) {
  // Without a window the split takes from the lease with the most bytes not
  // granted (b, at 40..80); in a window from the first in byte order that
  // may be split (a), since the front waits for it.
  for (const bool window : {false, true}) {
    SCOPED_TRACE(window ? "window" : "no window");
    SegmentTable t(spans({{0, 39}, {40, 79}, {80, 99}}), 4);
    if (window) t.Window(40, 100);
    auto a = t.Claim(), b = t.Claim(), c = t.Claim();
    ASSERT_TRUE(a && b && c);
    write(t, *a, 10);
    // Every owner's rate is known (a grant up to where it stands tells it).
    for (const auto& l : {*a, *b, *c}) t.Grant(l.Segment, l.From, 100);
    t.Grant(a->Segment, 10, 100);
    auto d = t.Claim();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->From, window ? 25 : 60);
  }
  {
    // In a window an owner whose rate is not known yet is left alone.
    SegmentTable t(spans({{0, 39}}), 4);
    t.Window(40, 100);
    auto a = t.Claim();
    ASSERT_TRUE(a);
    write(t, *a, 10);
    EXPECT_FALSE(t.Claim());
    t.Grant(a->Segment, 10, 100);
    EXPECT_TRUE(t.Claim()) << "once it is";
  }
  // A lease that reaches past the window's end is not split: its upper part
  // would have to wait for room.
  SegmentTable t(std::vector<ByteSpan>{{0, 100}}, 4);
  t.Window(40, 30);
  auto walk = t.ClaimAt(0);
  ASSERT_TRUE(walk);
  EXPECT_EQ(t.EndOf(walk->Segment), 40);
  EXPECT_FALSE(t.Claim());
}

TEST(SegmentTable, AwaitClaimWaitsForTheWindowToMoveEvenWithNoLeaseHeld) {
  SegmentTable t(std::vector<ByteSpan>{{0, 30}}, 100);
  t.Window(10, 10);
  auto a = t.Claim();
  ASSERT_TRUE(a);
  write(t, *a, 10);
  t.Release(a->Segment);
  std::optional<Lease> got;
  std::thread waiter([&] { got = t.AwaitClaim(std::stop_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  t.MoveLimit(20);
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->From, 10);
  write(t, *got, 10);
  t.Release(got->Segment);
  // Bytes left past the window and a stop: the wait ends.
  std::stop_source stop;
  std::thread stopped([&] { EXPECT_FALSE(t.AwaitClaim(stop.get_token())); });
  stop.request_stop();
  stopped.join();

  // A segment at the front that rests until the next pass holds the window
  // where it is: nothing waits for it in this pass.
  SegmentTable u(std::vector<ByteSpan>{{0, 30}}, 100);
  u.Window(10, 10);
  auto front = u.Claim();
  ASSERT_TRUE(front);
  u.Release(front->Segment, true);
  EXPECT_FALSE(u.AwaitClaim(std::stop_token()));
}

TEST(SegmentTable, UnknownLengthEndsWhereTheStreamEnded) {
  SegmentTable t(std::vector<ByteSpan>{{0, std::nullopt}});
  auto a = t.ClaimAt(0);
  write(t, *a, 1234);
  EXPECT_FALSE(t.Complete());
  t.SetLength(1234);
  t.Release(a->Segment);
  EXPECT_TRUE(t.Complete());
  EXPECT_EQ(t.Extent(), 1234);
}

TEST(SegmentTable, ResumedSegmentsClaimOnlyTheMissingTails) {
  auto restored =
      SegmentTable::Restore(segments({{0, 100, 100}, {100, 200, 30}, {200, 300, 0}}), 1000);
  SegmentTable& t = *restored;
  EXPECT_EQ(t.Total(), 130);
  EXPECT_EQ(t.WrittenSpans(), (std::vector<ByteSpan>{{0, 130}}));
  EXPECT_EQ(t.Claim(), (Lease{1, 130}));
  EXPECT_EQ(t.Claim(), (Lease{2, 200}));
  EXPECT_FALSE(t.Claim());
}

TEST(SegmentTable, AwaitClaimEndsWhenNothingIsLeftAndWakesOnRelease) {
  SegmentTable t(spans({{0, 99}}), 1000);
  auto a = t.Claim();
  std::optional<Lease> got;
  std::thread waiter([&] { got = t.AwaitClaim(std::stop_token()); });
  // The owner gives up after 30 bytes: the waiter takes the rest.
  write(t, *a, 30);
  t.Release(a->Segment);
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->From, 30);
  write(t, *got, 70);
  t.Release(got->Segment);
  // Nothing held and nothing missing: no wait at all.
  EXPECT_FALSE(t.AwaitClaim(std::stop_token()));

  // A stop request wakes a waiter.
  SegmentTable u(spans({{0, 99}}), 1000);
  ASSERT_TRUE(u.Claim());  // held, too small to split
  std::stop_source stop;
  std::thread stopped([&] { EXPECT_FALSE(u.AwaitClaim(stop.get_token())); });
  stop.request_stop();
  stopped.join();
}

// Workers claim, take bytes in small steps through Grant, sometimes give a
// lease up half-way, and claim again until nothing is left: every byte is
// written exactly once, whatever the interleaving of splits and writes. Some
// gathered bytes sit in hand, granted and not yet written, while the others
// split around them; some leases end in a stall, held still with bytes in
// hand before they are given up, their bytes written or dropped.
// In a window, a reader moves its end as the first missing byte advances.
TEST(SegmentTable, ConcurrentWorkersCoverEveryByteExactlyOnce) {
  constexpr std::int64_t kLength = 1 << 20;
  constexpr int kWorkers = 6;
  constexpr std::int64_t kWindow = 64 << 10;
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    const bool window = seed % 2 == 0;
    SegmentTable t(spans({{0, kLength / 2 - 1}, {kLength / 2, kLength - 1}}), 4096);
    if (window) t.Window(kWindow / 4, kWindow);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (window && !done.load()) {
        t.MoveLimit(t.FirstMissing().value_or(kLength) + kWindow);
        std::this_thread::yield();
      }
    });
    std::vector<std::atomic<std::uint8_t>> hits(kLength);
    std::atomic<int> stalls{0}, dropped{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        std::mt19937 rng(seed * 100 + static_cast<std::uint32_t>(w));
        // Bytes granted and not yet written: [written, pos).
        const auto writeOut = [&](const Lease& lease, std::int64_t written, std::int64_t pos) {
          for (std::int64_t i = written; i < pos; ++i) hits[static_cast<std::size_t>(i)]++;
          t.AddWritten(lease.Segment, pos - written);
        };
        while (auto lease = t.AwaitClaim(std::stop_token())) {
          std::int64_t pos = lease->From, written = pos;
          bool drop = false;
          for (;;) {
            std::int64_t step = 1 + static_cast<std::int64_t>(rng() % 3000);
            std::int64_t limit = t.Grant(lease->Segment, pos + step);
            if (limit <= pos) break;
            pos = limit;
            // Most takes fill a buffer that is written a few takes later.
            if (rng() % 4 == 0) {
              writeOut(*lease, written, pos);
              written = pos;
            }
            if (rng() % 50 == 0) break;  // the connection broke
            if (rng() % 40 == 0) {
              // The connection stalls with bytes in hand: the others split
              // what was not granted while it sits still, then it gives up.
              ++stalls;
              std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
              drop = rng() % 2 == 0;
              break;
            }
          }
          // Given up, what it holds is written, or dropped and missing again.
          if (drop) {
            ++dropped;
          } else {
            writeOut(*lease, written, pos);
          }
          t.Release(lease->Segment);
        }
      });
    }
    for (auto& w : workers) w.join();
    done.store(true);
    reader.join();
    EXPECT_TRUE(t.Complete());
    EXPECT_EQ(t.Total(), kLength);
    std::int64_t wrong = 0;
    for (auto& h : hits) wrong += h.load() != 1;
    EXPECT_EQ(wrong, 0) << "seed " << seed;
    EXPECT_GT(stalls.load(), 0) << "seed " << seed;
    EXPECT_GT(dropped.load(), 0) << "seed " << seed;
  }
}

}  // namespace
