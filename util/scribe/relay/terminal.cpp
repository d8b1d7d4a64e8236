/*
 * Decides colour for each writer and freezes the answers in wrappers around the outputs.
 */
#include "util/scribe/relay/terminal.h"

#include "util/scribe/relay/nop.h"
#include "util/scribe/relay/terminal/terminal.h"

namespace relay {

bool SupportColors(const core::Writer* w) {
  if (w == nullptr) return false;
  // This has to come before the console test, which answers false for a wrapper because it is not
  // a core::File.
  if (const auto* output = dynamic_cast<const outputWriter*>(w)) return output->supportColors();
  if (IsNop(*w)) return false;
  return terminal::IsTerminal(*w) && terminal::colorsEnabled();
}

std::vector<std::unique_ptr<outputWriter>> wrapWriters(const std::vector<core::Writer*>& writers) {
  std::vector<std::unique_ptr<outputWriter>> wrapped;
  wrapped.reserve(writers.size());
  for (core::Writer* w : writers) {
    wrapped.push_back(std::make_unique<outputWriter>(*w, SupportColors(w)));
  }
  return wrapped;
}

}  // namespace relay
