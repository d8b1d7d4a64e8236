#include <unistd.h>

#include <cstdlib>

#include "util/core/file.h"
#include "util/scribe/relay/terminal/no_color.h"
#include "util/scribe/relay/terminal/terminal.h"

namespace terminal {

namespace {

// POSIX terminals interpret ANSI sequences themselves: there is no console
// mode to switch, so colour is always allowed (each writer still has to be a
// terminal to get it).
bool consoleProbe() noexcept { return true; }

}  // namespace

bool IsTerminal(const core::Writer& w) {
  const auto* file = dynamic_cast<const core::File*>(&w);
  if (file == nullptr || !file->IsOpen()) return false;
  // isatty's failures (ENOTTY, EBADF) all mean "not a terminal".
  return ::isatty(file->Fd()) == 1;
}

bool colorsEnabled() {
  // The probe runs even under NO_COLOR, so the console is left in the same
  // mode either way; only the colour is withheld.
  static const bool enabled = consoleProbe() && !noColorRequested(std::getenv("NO_COLOR"));
  return enabled;
}

}  // namespace terminal
