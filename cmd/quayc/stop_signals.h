// StopSignals: SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break, a
// closed console, a log-off, a shut-down) become a stop request on the
// caller's std::stop_source, through a watcher thread of ours. One may exist
// at a time (handlers are process-wide); its accessors are thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "util/core/error.h"

namespace quayc {

// The handlers only record the first signal in an atomic and wake the
// watcher, which calls request_stop(): a POSIX handler may not, and a Windows
// one should not wait in it. A second SIGINT (Ctrl-C) ends the process at
// once with status 130. One source file per platform.
class StopSignals {
 public:
  // Starts the watcher and installs the handlers; the first stop signal from
  // now on requests stop on stop. A signal the process ignores when this is
  // called (SIGHUP under nohup, SIGINT of a background job; Ctrl-C in a
  // process group started without it) stays ignored.
  // Fails when another StopSignals exists or the watcher's wake-up cannot be
  // made.
  static std::pair<std::unique_ptr<StopSignals>, core::Error> Install(std::stop_source stop);

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Restores the handlers found at Install, then stops and joins the watcher.
  // A stop signal after this has its old effect (by default the process ends
  // by the signal), so the run keeps this object until its last save is done.
  // On Windows a closed console window waits for this before the system ends
  // the process.
  ~StopSignals();

  // The first stop signal received since Install; 0 when none. On Windows
  // the console event's counterpart: SIGINT (2) for Ctrl-C, SIGBREAK (21)
  // for Ctrl-Break, SIGHUP (1) for a closed console window, SIGTERM (15) for
  // a log-off or a shut-down.
  int Signal() const noexcept;
  // The exit status that reports the signal: 128 + Signal() (130 for
  // SIGINT, 143 for SIGTERM, 129 for SIGHUP, 149 for Ctrl-Break); 0 when
  // none came.
  int ExitStatus() const noexcept;
  // What stopped the run, as the log line names it ("SIGINT"; "Ctrl-C" on
  // Windows); empty when nothing did.
  std::string_view Name() const noexcept;

 private:
  explicit StopSignals(std::stop_source stop);
  // The platform's wake-up of the watcher, made once for the process: why
  // it could not be made.
  static core::Error prepare();
  void watch(std::stop_token own);

  // Set while one exists (stop_signals.cpp).
  static std::atomic<bool> active_;

  std::stop_source stop_;
  // The handlers found at Install, restored by the destructor; defined by
  // the platform's source file.
  struct previous;
  std::unique_ptr<previous> previous_;
  // Declared last: it joins first, while the members it reads still live.
  std::jthread watcher_;
};

}  // namespace quayc
