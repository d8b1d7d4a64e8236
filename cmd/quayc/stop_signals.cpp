// What the platforms' stop signals share: one at a time, and the start of
// the watcher (the wake-up and the handlers are each platform's own).
#include "cmd/quayc/stop_signals.h"

#include <system_error>

namespace quayc {

std::atomic<bool> StopSignals::active_{false};

std::pair<std::unique_ptr<StopSignals>, core::Error> StopSignals::Install(std::stop_source stop) {
  if (core::Error err = prepare()) return {nullptr, err};
  bool idle = false;
  if (!active_.compare_exchange_strong(idle, true)) {
    return {nullptr, core::Error::New("stop signals are already installed")};
  }
  try {
    return {std::unique_ptr<StopSignals>(new StopSignals(std::move(stop))), core::Error()};
  } catch (const std::system_error& e) {  // the watcher thread could not start
    active_.store(false);
    return {nullptr, core::Errorf("start the signal watcher: {}", e.what())};
  }
}

int StopSignals::ExitStatus() const noexcept {
  const int sig = Signal();
  return sig == 0 ? 0 : 128 + sig;
}

}  // namespace quayc
