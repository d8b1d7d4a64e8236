// Waiting that a stop request cuts short: the one stop-aware wait of the
// program, for pauses, periodic work and the ticker. Free functions, safe
// from any thread.
#pragma once

#include <chrono>
#include <stop_token>

namespace core {

// Waits until deadline, or less when stop is requested; true when the whole
// time passed.
bool WaitUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

// Waits d, or less when stop is requested; true when the whole time passed.
template <class Rep, class Period>
bool WaitFor(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  return WaitUntil(std::move(stop),
                   std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

}  // namespace core
