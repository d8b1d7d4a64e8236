// Opening the output file: a name the user gave is opened as it stands, a
// name the server chose is always a file of our own making, and the output
// is never where the log lines go. Error texts name paths escaped, so a
// name cannot reach the console raw through them. Thread-compatible free
// functions, called from one thread at a time.
#pragma once

#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/core/error.h"
#include "util/core/file.h"

namespace output {

// How many numbered alternatives (name.1 ... name.N) are tried when a name
// the server chose already exists.
inline constexpr int kMaxNameTries = 1000;

struct OpenedOutput {
  core::File File;
  std::string Name;  // the path opened
  core::Error Err;
  // When a name the server chose was not free: the name found to exist
  // (the name itself, or its state file or that file's temporary), bare.
  std::string Existing;
};

// The output name that means standard output.
inline constexpr std::string_view kStdoutName = "-";

// True when file cannot take positional writes (a pipe, a FIFO, a socket, a
// terminal or console): its bytes can only be written in order.
bool InOrderOnly(const core::File& file);

// True when the output path goes to standard output and is written there
// in order: "-", or a name of the same file as standard output when that
// cannot take positional writes. The log lines then go to standard error.
// stdoutFile is standard output (tests pass their own).
bool OutputIsStdout(const std::string& path, const core::File& stdoutFile = core::File::Stdout());

// A name given with -o: opened for reading and writing, created with mode
// 0644 when missing, never truncated; a symbolic link is followed. A FIFO
// is opened for writing alone, once a reader has opened it (waiting for one
// until stop is requested); "-" is standard output. An output that takes no
// positional writes is opened as a description of its own where it can be,
// one that never blocks (see StreamWindow). On Windows a name that opens
// for writing alone (a console, a pipe's outbound end) is opened so.
OpenedOutput OpenUserOutput(const std::string& path, std::stop_token stop = {},
                            const core::File& stdoutFile = core::File::Stdout());

// A name the server chose: a new file in dir ("." for the working
// directory), created exclusively without following a link (O_CREAT |
// O_EXCL | O_NOFOLLOW; CREATE_NEW), so an existing file or symbolic link is
// never written through. A name is free when neither it nor its state file
// (StatePath) nor that file's temporary (StateTempPath) exists, in any form:
// the state files of a new output are its own too, never another download's
// read as this one's, overwritten and removed. When name is not free, the
// first free one of name.1 ... name.<tries> is taken; when none is, an
// error. A name that CheckOutputName refuses never reaches the file system:
// its refusal comes back and nothing is opened. Name in the result is the
// bare name taken (name or name.N).
OpenedOutput CreateServerOutput(std::string_view dir, const std::string& name,
                                int tries = kMaxNameTries);

// Refuses an output that is the very file the log lines go to: the console
// stream (standard output, or standard error when standard output carries
// the file), or one of logFiles (the open log files). Only a regular file, a
// pipe or a socket can be mixed up that way; a device (the null device, a
// terminal) or a path that does not exist yet is never refused. "-" is
// standard output. console is the console stream (tests pass their own) and
// consoleName its name in the error.
core::Error CheckOutputTarget(const std::string& path, std::span<const core::File* const> logFiles,
                              const core::File& console = core::File::Stdout(),
                              std::string_view consoleName = "standard output");

}  // namespace output
