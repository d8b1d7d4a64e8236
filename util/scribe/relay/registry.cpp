/*
 * Keeps printers in a mutex-guarded list. Printers returns a copy, so callers walk it without the
 * lock while its shared pointers keep those printers alive.
 */
#include "util/scribe/relay/registry.h"

#include "util/scribe/relay/printer.h"

namespace relay {

void Registry::Add(std::shared_ptr<Printer> printer) {
  std::lock_guard guard(mu_);
  printers_.push_back(std::move(printer));
}

std::vector<std::shared_ptr<Printer>> Registry::Printers() const {
  std::lock_guard guard(mu_);
  return printers_;
}

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

Registry& defaultRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace relay
