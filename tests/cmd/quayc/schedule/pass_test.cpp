#include "cmd/quayc/schedule/pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A growing pass starts connections while the run loop joins: Join waits
// for them too, and once it has returned nothing more starts, so no thread
// outlives what the run loop reads of the pass.
TEST(Pass, ThreadsStartedWhileItJoinsAreJoinedAndNoneStartsAfter) {
  std::stop_source run;
  schedule::Pass pass(run.get_token());
  std::atomic<int> ran{0};
  std::atomic<bool> lateStarted{true};
  // The first thread starts a second one after Join has begun waiting, and
  // that one a third.
  pass.Spawn([&](std::stop_token) {
    std::this_thread::sleep_for(50ms);
    ++ran;
    EXPECT_TRUE(pass.Spawn([&](std::stop_token) {
      std::this_thread::sleep_for(50ms);
      ++ran;
      EXPECT_TRUE(pass.Spawn([&](std::stop_token) { ++ran; }));
    }));
  });
  pass.Join();
  EXPECT_EQ(ran.load(), 3);
  lateStarted = pass.Spawn([&](std::stop_token) { ++ran; });
  EXPECT_FALSE(lateStarted.load());
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
