// Console detection: whether a writer is a console, and whether colour may be
// used at all. Both are safe to call from any thread; the console probe behind
// colorsEnabled runs exactly once per process, on the first call.
#pragma once

#include "util/core/io.h"

namespace terminal {

// True exactly when w is an operating-system file (a core::File) that is
// open and refers to a console. Every other writer (buffers, printers,
// fan-outs, rolling files, the no-op output) is never a console.
bool IsTerminal(const core::Writer& w);

// Whether coloured output is allowed at all. Settled by the console probe on
// the first call (a function-local static, so callers in other files' static
// initialisers are safe) and constant afterwards. The probe may switch the
// console into ANSI mode; on POSIX terminals interpret ANSI sequences
// themselves, so it switches nothing and colour is allowed. NO_COLOR set to
// a non-empty value at that moment withholds colour for the whole process.
bool colorsEnabled();

}  // namespace terminal
