#include "util/core/stop_wait.h"

#include <condition_variable>
#include <mutex>

namespace core {

bool WaitUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The condition variable wakes at once when stop is requested.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace core
