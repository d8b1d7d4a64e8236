// Result handlers: what a printer reports after each print to the handlers
// added with Printer::AddHandler. Every print builds its own PrintResult and
// each handler receives its own copy, so handlers share no state through it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/core/error.h"
#include "util/core/value.h"

namespace relay {

struct PrintResult {
  // -1 on failure, else the number of bytes printed.
  std::int64_t Written = 0;
  // The print's error, or none.
  core::Error Error;
  // The printed bytes; empty on failure.
  std::string Contents;
  // The printed value; valid only while the handler runs.
  const core::Value* Value = nullptr;

  // The printer builds a result with these three steps, in this order.
  PrintResult& withValue(const core::Value& v) noexcept;
  // Records err; a failure sets Written to -1.
  PrintResult& withErr(core::Error err) noexcept;
  // On success records the bytes and their count; on failure leaves Contents
  // empty and Written at -1.
  PrintResult& withContents(std::string_view b);

  bool IsOK() const noexcept { return !Error && Written >= 0; }
  bool IsFailure() const noexcept { return !IsOK(); }
};

// Called after each print, in the order added. Must not throw.
using Handler = std::function<void(PrintResult)>;

}  // namespace relay
