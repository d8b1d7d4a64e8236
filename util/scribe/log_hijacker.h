// logHijacker: the printer hijacker that renders log records. Stateless:
// everything it uses comes from the context, the record and the record's
// logger. Safe from any number of threads; it serialises on the logger.
#pragma once

#include "util/scribe/relay/hijacker.h"

namespace scribe {

// Renders the printed value when it is a Log record; any other value is
// passed on (Next) untouched.
//
// Under the record's logger's lock, held exclusively for the whole record:
// the writer is the logger's LevelOutput for the record's level, else the
// printer; a formatter (the logger's LevelFormatter for the record's level,
// else its formatter) writes the record when it can; otherwise, or when the
// formatter fails, the text line is written piece by piece: the time and a
// space (when the layout gives a text), the level's title through
// relay::WriteRich with its colour and style and a space (levels 1 and above
// with a table entry), the prefix, the message, and a line feed when the
// logger's NewLine is set. The record is then stored as handled, so the
// printer writes nothing of its own. Write errors are dropped. Each write
// through the printer takes the printer's lock: lock order logger, printer.
void logHijacker(relay::Ctx& ctx);

}  // namespace scribe
