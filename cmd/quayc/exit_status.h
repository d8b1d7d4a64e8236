// The statuses rapt ends with, one table for the entry point and the tests.
// A run stopped by signal N ends with 128 + N.
#pragma once

namespace quayc {

// Every byte is in; also -h.
inline constexpr int kExitDone = 0;
// A local fault no retry can mend: the output cannot be opened or written,
// no usable name for it, the log cannot be set up, the configuration file
// fails to decode (one line says so, and nothing is fetched).
inline constexpr int kExitLocalFault = 1;
// A bad command line.
inline constexpr int kExitUsage = 2;
// The reader of the output went away while rapt wrote into it in order (a
// pipe closed early): what it missed can reach it no more.
inline constexpr int kExitReaderGone = 3;
// The file, or a range of it, does not match a checksum or a digest
// expected of it.
inline constexpr int kExitMismatch = 4;
// -tries attempts in a row brought no byte: the server kept failing or
// refusing (an error status, no connection, an untrusted certificate). The
// state is saved and the last failure said.
inline constexpr int kExitGaveUp = 5;

}  // namespace quayc
