// Invariant checks for the fuzz targets: a broken invariant is reported like
// a crash (abort), so libFuzzer saves the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// Aborts with the invariant's description when ok is false.
inline void Check(bool ok, std::string_view invariant) {
  if (ok) return;
  std::fprintf(stderr, "broken invariant: %.*s\n", static_cast<int>(invariant.size()),
               invariant.data());
  std::abort();
}

}  // namespace fuzz
