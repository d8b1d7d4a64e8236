// PeriodicWorker: RAII over one thread that runs a task every period until
// the worker is destroyed; the destructor stops the thread's wait at once
// and joins it. The task runs on that thread only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "util/core/stop_wait.h"

namespace quayc {

class PeriodicWorker {
 public:
  PeriodicWorker(std::chrono::milliseconds period, std::function<void()> task)
      : thread_([period, task = std::move(task)](std::stop_token stop) {
          while (core::WaitFor(stop, period)) task();
        }) {}
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;
  // std::jthread's destructor requests stop and joins.
  ~PeriodicWorker() = default;

 private:
  std::jthread thread_;
};

}  // namespace quayc
