// Writer: a log file that moves on to a new file name once a period has
// passed, plus the path helpers the log set-up uses to name it. A Writer has
// no lock: its caller serialises Write and Close (the logger's lock does).
// The Writer owns its open file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/core/file.h"
#include "util/core/io.h"

namespace scribe {

// Called after a rotation that closed a file, with the name thisFile held
// when the rotation began: the name of the file that rotation opens.
using RotationFunction = std::function<void(std::string fileName)>;

// Where a Writer reads the time; the system clock unless a test injects one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class Writer final : public core::WriteCloser {
 public:
  // Opens nothing: NewWriter makes a Writer and opens its first file.
  Writer(std::string filePattern, std::chrono::nanoseconds period, RotationFunction onRotate,
         Clock clock);

  // Rotates first when the clock is past the end of the current period (or
  // no file is open), then writes to the current file. After Close: nothing
  // written, core::ErrClosed.
  core::IoResult Write(std::string_view bytes) override;
  // Ends the writer for good and closes its file; a second Close gives
  // core::ErrClosed, a Close with no file open no error.
  core::Error Close() override;

  // The file being written; null when none is open.
  const core::File* File() const noexcept { return w ? &*w : nullptr; }

  // Runs on a detached thread of its own after each rotation that closed a
  // file, so it may outlive the Writer; it receives only the file name.
  RotationFunction OnRotate;

 private:
  friend std::pair<std::unique_ptr<Writer>, core::Error> NewWriter(std::string pattern,
                                                                   std::chrono::nanoseconds period,
                                                                   RotationFunction onRotate,
                                                                   Clock clock);

  // Closes the current file and opens thisFile for appending, then names the
  // file of the next rotation after the start of the current period.
  core::Error rotate();
  // Expands filePattern for t, in local time, into thisFile.
  void updateFilename(std::chrono::system_clock::time_point t);

  // The open file; empty before the first open and after a rotation that
  // failed, so that the next Write tries the rotation again.
  std::optional<core::File> w;
  bool closed = false;
  std::string filePattern;
  std::string thisFile;  // the name the next rotation opens
  std::chrono::system_clock::time_point nextRotate;
  std::chrono::nanoseconds period;
  Clock clock;
};

// A Writer for pattern, where $Y $M $D $h $m $s stand for the local year,
// month, day, hour, minute and second: the first file is named after the
// current time, each later one after the start of the period before it
// (periods count from 0001-01-01 00:00:00 UTC, so a 24-hour period starts at
// midnight UTC). The Writer comes back even when opening its first file
// failed; its first Write then tries again. An empty clock means the system
// clock.
std::pair<std::unique_ptr<Writer>, core::Error> NewWriter(std::string pattern,
                                                          std::chrono::nanoseconds period,
                                                          RotationFunction onRotate,
                                                          Clock clock = {});

// The file name without its extension: the text before the last full stop
// that is not followed by a slash or backslash; empty when there is none.
std::string FileNoExt(std::string_view name);

// Package-internal path helpers for the log set-up.

// Everything before the last slash, cleaned; "." without a slash. A
// backslash is an ordinary character.
std::string pathDir(std::string_view path);
// The last element, trailing slashes ignored; "/" for slashes only, "." for
// the empty path.
std::string pathBase(std::string_view path);
// From the last full stop after the last slash to the end; empty without one.
std::string pathExt(std::string_view path);
// The rolling file pattern for a configured log path:
// "<dir>/<base without extension>-$h$m$s<extension>", or
// "<dir>/<base>-$h$m$s" when the base has no extension or nothing before it.
std::string rollingPattern(std::string_view logFile);
// Creates path and its missing parents with permission perm (umask
// applied, POSIX only); no error when it already is a directory. Only
// slashes separate.
core::Error mkdirAll(const std::string& path, unsigned perm);

}  // namespace scribe
