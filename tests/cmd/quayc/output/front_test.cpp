/*
 * Checks the front, the end of the unbroken run of landed bytes that starts at byte 0, and the
 * waits built on it. Land moves it forward and Reset replaces what it knows; followers report how
 * far they have read, and Behind gives the position of the slowest one. AwaitPast and AwaitBehind
 * block, so they run in std::async tasks while the test thread makes the change that should
 * release them.
 */
#include "cmd/quayc/output/front.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using http::ByteSpan;
using output::Front;

TEST(Front, ItIsTheEndOfTheWrittenPrefixWhateverTheOrderOfTheSpans) {
  struct Case {
    const char* name;
    std::vector<std::array<std::int64_t, 2>> spans;  // landed in this order
    std::vector<std::int64_t> fronts;                // after each
  };
  // Ends are exclusive, so touching spans join. In the overlap row the first three merge into 5 to
  // 26 while the front stays at 0; landing 0 to 6 then connects and moves it straight to 26.
  const Case cases[] = {
      {"in order", {{0, 10}, {10, 20}, {20, 30}}, {10, 20, 30}},
      {"the first span last", {{10, 20}, {20, 30}, {0, 10}}, {0, 0, 30}},
      {"a gap filled in the middle", {{0, 10}, {20, 30}, {10, 20}}, {10, 10, 30}},
      {"spans that overlap and touch", {{5, 15}, {12, 25}, {25, 26}, {0, 6}}, {0, 0, 0, 26}},
      {"a span inside one landed", {{0, 4}, {10, 30}, {12, 20}, {4, 10}}, {4, 4, 4, 30}},
      {"bytes below the front again", {{0, 20}, {5, 15}, {0, 20}}, {20, 20, 20}},
      {"an empty span", {{0, 0}, {3, 3}}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Front f;
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
      f.Land(c.spans[i][0], c.spans[i][1]);
      EXPECT_EQ(f.At(), c.fronts[i]) << "after span " << i;
    }
  }
}

TEST(Front, ResetStartsFromWhatIsOnDisk) {
  Front f;
  f.Land(0, 50);
  // The 50 bytes landed before are forgotten, so the front goes back to 10, where the gap begins.
  f.Reset({ByteSpan{0, 10}, ByteSpan{20, 30}});
  EXPECT_EQ(f.At(), 10);
  f.Land(10, 20);
  EXPECT_EQ(f.At(), 30) << "on through the span on disk past the gap";
  f.Reset({ByteSpan{5, 8}});
  EXPECT_EQ(f.At(), 0) << "nothing at byte 0";
}

TEST(Front, FollowersAreToldAsItAdvancesAndHoldTheBytesTheyHaveNotRead) {
  Front f;
  const Front::Follower a = f.Follow(0);
  const Front::Follower b = f.Follow(0);
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return f.AwaitPast(0, stop.get_token()); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "nothing passed yet";
  f.Land(0, 100);
  EXPECT_EQ(waiter.get(), 100);

  EXPECT_EQ(f.Behind(), 0);
  f.Read(a, 60);
  EXPECT_EQ(f.Behind(), 0) << "b has read nothing";
  // Waits for the slowest follower to reach 40: a is at 60 already, so b alone holds it back.
  auto room = std::async(std::launch::async, [&] { return f.AwaitBehind(40, stop.get_token()); });
  EXPECT_EQ(room.wait_for(50ms), std::future_status::timeout);
  f.Read(b, 40);
  EXPECT_TRUE(room.get());
  EXPECT_EQ(f.Behind(), 40);
  f.Leave(b);
  EXPECT_EQ(f.Behind(), 60) << "a follower that left holds nothing back";
}

TEST(Front, EveryWaitEndsAtOnceOnAStopOrAClose) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "stop");
    Front f;
    // This follower never reads, which keeps Behind at 0, so AwaitBehind(10) can end only by the
    // stop or the close.
    f.Follow(0);
    std::stop_source stop;
    auto past = std::async(std::launch::async, [&] { return f.AwaitPast(0, stop.get_token()); });
    auto behind =
        std::async(std::launch::async, [&] { return f.AwaitBehind(10, stop.get_token()); });
    // Lets both tasks get into their waits first, so that a blocked wait is what gets woken.
    std::this_thread::sleep_for(20ms);
    if (close) {
      f.Close();
    } else {
      stop.request_stop();
    }
    ASSERT_EQ(past.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(past.get(), 0);
    ASSERT_EQ(behind.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(behind.get());
    EXPECT_EQ(f.Closed(), close);
  }
}

TEST(Front, TheHookHearsWhereTheSlowestFollowerIs) {
  Front f;
  const Front::Follower a = f.Follow(0);
  const Front::Follower b = f.Follow(0);
  std::vector<std::int64_t> heard;
  f.OnBehind([&](std::int64_t behind) { heard.push_back(behind); });
  f.Land(0, 100);
  f.Read(a, 30);
  f.Read(b, 70);
  f.Read(a, 90);
  // The slowest is b at 0 when a reads to 30, then a at 30 once b is at 70, then b at 70 once a
  // passes it.
  EXPECT_EQ(heard, (std::vector<std::int64_t>{0, 30, 70}));
}

}  // namespace
