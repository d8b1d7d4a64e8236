/*
 * Shares one discarding writer, and treats a writer without NopAware as a real output.
 */
#include "util/scribe/relay/nop.h"

namespace relay {

core::Writer& NopOutput() noexcept {
  static nopOutput output;
  return output;
}

bool IsNop(const core::Writer& w) noexcept {
  const auto* aware = dynamic_cast<const NopAware*>(&w);
  return aware != nullptr && aware->IsNop();
}

}  // namespace relay
