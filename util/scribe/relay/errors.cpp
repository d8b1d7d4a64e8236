#include "util/scribe/relay/errors.h"

namespace relay {

const core::Error ErrCanceled = core::Error::New("canceled");
const core::Error ErrSkipped = core::Error::New("skipped");
const core::Error ErrHandled = core::Error::New("handled");
const core::Error ErrNotResponsible =
    core::Error::New("this marshaler is not responsible for this type of data");
// Its text stops short at "dat" (39 characters) and is kept exactly so.
const core::Error ErrNoMarshaler = core::Error::New("no marshaler found for this type of dat");

}  // namespace relay
