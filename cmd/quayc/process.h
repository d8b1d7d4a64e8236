// The entry point's questions to the platform before anything else runs:
// the command line as UTF-8, and standard streams that are safe to write.
// One source file per platform; called from main's thread, once, first.
#pragma once

#include <string>
#include <vector>

namespace quayc {

// The program's arguments, its name first, as UTF-8. On Windows they are
// read from the system as UTF-16 (argv holds them in the ANSI code page,
// which cannot say every name).
std::vector<std::string> CommandLine(int argc, char** argv);

// Makes the standard streams safe for the run. POSIX: a closed standard
// descriptor gets the null device, since the next open would take its number
// and the output file would receive log lines; a console pipe that breaks
// fails its writes (EPIPE) rather than killing the process (SIGPIPE ignored).
// Windows: nothing is needed (a missing standard handle is no number a file
// could take, and a broken pipe only fails its writes).
void GuardStandardStreams();

}  // namespace quayc
