// The no-op output and closer. NopOutput is one shared, stateless instance:
// safe to write from any thread, never destroyed before the program ends.
#pragma once

#include <string_view>

#include "util/core/io.h"

namespace relay {

// Capability of a writer that can say it discards everything; asked with
// dynamic_cast by IsNop.
class NopAware {
 public:
  virtual ~NopAware() = default;
  virtual bool IsNop() const noexcept = 0;
};

// Takes every byte and keeps none.
class nopOutput final : public core::Writer, public NopAware {
 public:
  core::IoResult Write(std::string_view bytes) override { return {bytes.size(), core::Error()}; }
  bool IsNop() const noexcept override { return true; }
};

// The shared no-op output: a printer made without an output writes here.
core::Writer& NopOutput() noexcept;

// True when w offers IsNop (NopAware) and it answers true.
bool IsNop(const core::Writer& w) noexcept;

// Close succeeds and does nothing: a printer never closes its outputs.
class nopCloser final : public core::Closer {
 public:
  core::Error Close() override { return core::Error(); }
};

}  // namespace relay
