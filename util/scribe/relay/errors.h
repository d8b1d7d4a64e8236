// The printer package's error values. Each is made once at start-up and is
// recognised by identity (==), never by its text. Immutable; safe to read
// from any thread once static initialisation is over.
#pragma once

#include "util/core/error.h"

namespace relay {

// "canceled": a hijacker cancelled the print (Ctx::Cancel).
extern const core::Error ErrCanceled;
// "skipped": no marshaller fits the printed value; nothing was written.
extern const core::Error ErrSkipped;
// "handled": stored by a hijacker that wrote the value itself; a print turns
// it into success and writes nothing more.
extern const core::Error ErrHandled;
// For marshallers that decline a value; the printer itself never raises it.
extern const core::Error ErrNotResponsible;
// Kept for marshaller registries; the printer itself never raises it.
extern const core::Error ErrNoMarshaler;

}  // namespace relay
