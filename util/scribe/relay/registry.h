// A registry of printers: shared ownership of the printers added to it.
// Thread-safe: every operation takes the registry's mutex.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace relay {

class Printer;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Add(std::shared_ptr<Printer> printer);
  // A snapshot of the printers added so far, in the order added.
  std::vector<std::shared_ptr<Printer>> Printers() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Printer>> printers_;  // guarded by mu_
};

// An empty registry.
std::unique_ptr<Registry> NewRegistry();

// The process-wide registry, made empty on first use.
Registry& defaultRegistry();

}  // namespace relay
