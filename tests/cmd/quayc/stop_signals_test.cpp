/*
 * Sends real signals to the test process and checks that StopSignals turns them into a stop
 * request, a signal name and an exit status. Handlers belong to the whole process, so each test
 * lets its StopSignals go before the next Install, and tests that set handlers of their own put
 * the old ones back at the end. The case where a second SIGINT ends the process runs in a child,
 * since it would take the test runner down with it.
 */
#include "cmd/quayc/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string_view>

namespace {

using quayc::StopSignals;

// The signals StopSignals handles.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kStopSignalCount = std::size(kStopSignals);

// Waits until stop is requested on source, or the time is up.
bool awaitStop(const std::stop_source& source, std::chrono::seconds limit) {
  // Nothing notifies cv and the predicate is constantly false, so the wait ends only through the
  // stop token or the time limit. The mutex is local and guards no data; wait_for merely needs a
  // lock. A stop requested beforehand makes it return at once.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, source.get_token(), limit, [] { return false; });
  return source.stop_requested();
}

// Atomic because a signal handler changes it; a lock-free atomic is among the few things a handler
// may touch.
std::atomic<int> foreignCalls{0};
extern "C" void foreignHandler(int) { foreignCalls.fetch_add(1); }

TEST(StopSignals, EachStopSignalRequestsStopAndNamesItsExitStatus) {
  struct Case {
    int sig;
    int status;
    std::string_view name;
  };
  // The statuses follow the shell's convention of 128 plus the signal number: SIGINT is 2, giving
  // 130.
  for (const Case& c :
       {Case{SIGINT, 130, "SIGINT"}, Case{SIGTERM, 143, "SIGTERM"}, Case{SIGHUP, 129, "SIGHUP"}}) {
    SCOPED_TRACE(strsignal(c.sig));
    // Declared before signals, so it is destroyed after it. Both go at the end of each round,
    // which frees the place for the next Install.
    std::stop_source source;
    auto [signals, err] = StopSignals::Install(source);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(signals->Signal(), 0);
    EXPECT_EQ(signals->ExitStatus(), 0);
    EXPECT_EQ(signals->Name(), "");
    EXPECT_FALSE(source.stop_requested());

    ASSERT_EQ(::kill(::getpid(), c.sig), 0);
    // The request need not be visible the moment kill() returns, hence a wait and not a plain
    // check.
    EXPECT_TRUE(awaitStop(source, std::chrono::seconds(10)));
    EXPECT_EQ(signals->Signal(), c.sig);
    EXPECT_EQ(signals->ExitStatus(), c.status);
    EXPECT_EQ(signals->Name(), c.name);
  }
}

// SIGHUP serves as the later signal because a second SIGINT would end the process.
TEST(StopSignals, ALaterSignalOtherThanSigintKeepsTheFirst) {
  std::stop_source source;
  auto [signals, err] = StopSignals::Install(source);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(awaitStop(source, std::chrono::seconds(10)));
  // raise() delivers to this thread before it returns.
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_EQ(signals->Signal(), SIGTERM);
  EXPECT_EQ(signals->ExitStatus(), 143);
}

// The inner scope runs the destructor with no signal ever delivered; if it waited for one, this
// test would hang.
TEST(StopSignals, WithoutASignalNothingStopsAndTheDestructorReturns) {
  std::stop_source source;
  {
    auto [signals, err] = StopSignals::Install(source);
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_FALSE(source.stop_requested());
}

TEST(StopSignals, OnlyOneAtATime) {
  std::stop_source source;
  auto [first, err] = StopSignals::Install(source);
  ASSERT_FALSE(err) << err.Message();
  auto [second, again] = StopSignals::Install(source);
  EXPECT_TRUE(again);
  EXPECT_EQ(second, nullptr);
  // Destroying the holder is what makes room: the third Install succeeds where the second failed.
  first.reset();
  auto [third, later] = StopSignals::Install(source);
  EXPECT_FALSE(later) << later.Message();
}

TEST(StopSignals, TheDestructorRestoresThePreviousHandlers) {
  foreignCalls.store(0);
  struct sigaction foreign {};
  foreign.sa_handler = foreignHandler;
  sigemptyset(&foreign.sa_mask);
  // The handlers from before the test, put back at its end so that later tests do not run with
  // foreignHandler.
  struct sigaction saved[kStopSignalCount];
  for (std::size_t i = 0; i < kStopSignalCount; ++i) {
    ASSERT_EQ(::sigaction(kStopSignals[i], &foreign, &saved[i]), 0);
  }
  {
    std::stop_source source;
    auto [signals, err] = StopSignals::Install(source);
    ASSERT_FALSE(err) << err.Message();
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    // Shows that Install really replaced the handler; otherwise finding foreignHandler afterwards
    // would prove no restoring.
    EXPECT_NE(now.sa_handler, foreignHandler);
  }
  for (int sig : kStopSignals) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, foreignHandler) << strsignal(sig);
  }
  // raise() delivers to this thread before it returns.
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(foreignCalls.load(), 1);
  for (std::size_t i = 0; i < kStopSignalCount; ++i) {
    ::sigaction(kStopSignals[i], &saved[i], nullptr);
  }
}

TEST(StopSignals, ASignalTheProcessIgnoresStaysIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
  {
    std::stop_source source;
    auto [signals, err] = StopSignals::Install(source);
    ASSERT_FALSE(err) << err.Message();
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    // SIGINT is not ignored here, so Install must still take it over: the exemption is per signal.
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_NE(now.sa_handler, SIG_IGN);
  }
  ::sigaction(SIGHUP, &saved, nullptr);
}

// The child of the death test: stops once, then gets a second Ctrl-C.
[[noreturn]] void stopTwice() {
  // Exit codes 1, 2 and 3 mark the step that failed; none equals the 130 the parent expects.
  std::stop_source source;
  auto [signals, err] = StopSignals::Install(source);
  if (err || ::kill(::getpid(), SIGINT) != 0) std::_Exit(1);
  if (!awaitStop(source, std::chrono::seconds(10))) std::_Exit(2);
  // The process is stopping; the user presses Ctrl-C again.
  ::kill(::getpid(), SIGINT);
  // Not reached: the handler ends the process. Wait as a run would.
  ::sleep(10);
  std::_Exit(3);
}

TEST(StopSignalsDeathTest, ASecondSigintEndsTheProcessAtOnce) {
  // This style runs the test binary afresh for the child instead of continuing in a bare fork,
  // which matters once the process may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // ExitedWithCode demands a regular exit with 130, so a child killed by SIGINT's default action
  // would not pass.
  EXPECT_EXIT(stopTwice(), testing::ExitedWithCode(130), "");
}

}  // namespace
