// Parsing of the version banner that the Windows command interpreter prints
// ("Microsoft Windows [Version 10.0.19045.2364]"). Pure text handling, built
// on every platform; stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/core/error.h"

namespace terminal {

// A parsed banner. When err is set, major and build are both -1.
struct versionInfo {
  double major = -1;
  std::int64_t build = -1;
  core::Error err;
};

// The error of every banner that holds no recognisable version: missing or
// misordered brackets, a bracketed part under 10 bytes, fewer than three
// dot-separated parts. Made on first use, so safe from static initialisers.
const core::Error& errUnknownVersion();

// Takes the text between the first "[" and the first "]", drops everything up
// to and including its first space, and splits the rest at the dots: the first
// part is the major version (a floating-point number; a malformed one returns
// its own parse error), the third the build number (0 when not an integer or beyond 64 bits).
versionInfo parseVersion(std::string_view text);

}  // namespace terminal
