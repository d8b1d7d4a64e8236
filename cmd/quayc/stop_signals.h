// StopSignals: SIGINT, SIGTERM and SIGHUP become a stop request on the
// caller's std::stop_source. The handlers only record the first signal in an
// atomic and write a byte to a self-pipe; a watcher thread of ours reads it
// and calls request_stop(), which a handler may not do. A second SIGINT ends
// the process at once with status 130. One StopSignals may exist at a time
// (handlers are process-wide); its accessors are safe from any thread.
#pragma once

#include <signal.h>

#include <array>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "util/core/error.h"

namespace quayc {

class StopSignals {
 public:
  // Starts the watcher and installs the handlers; the first stop signal from
  // now on requests stop on stop. A signal the process ignores when this is
  // called (SIGHUP under nohup, SIGINT of a background job) stays ignored.
  // Fails when another StopSignals exists or the self-pipe cannot be made.
  static std::pair<std::unique_ptr<StopSignals>, core::Error> Install(std::stop_source stop);

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Restores the handlers found at Install, then stops and joins the watcher.
  // A stop signal after this has its old effect (by default the process ends
  // by the signal), so the run keeps this object until its last save is done.
  ~StopSignals();

  // The first stop signal received since Install; 0 when none.
  int Signal() const noexcept;
  // The exit status that reports the signal: 128 + its number (130 for
  // SIGINT, 143 for SIGTERM, 129 for SIGHUP); 0 when none came.
  int ExitStatus() const noexcept;

  // The signals handled, in the order they are installed.
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

 private:
  explicit StopSignals(std::stop_source stop);
  void watch(std::stop_token own);

  std::stop_source stop_;
  // What each of kSignals did before Install; restored by the destructor.
  std::array<struct sigaction, kSignals.size()> previous_{};
  std::array<bool, kSignals.size()> replaced_{};
  // Declared last: it joins first, while the members it reads still live.
  std::jthread watcher_;
};

}  // namespace quayc
