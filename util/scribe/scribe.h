// The process-wide logger and the log set-up: DefaultLogger, Init and the
// forwarders Init configures DefaultLogger through. Init and the forwarders
// belong to start-up, before other threads log; DefaultLogger and its Logf
// are safe from any thread.
#pragma once

#include <concepts>
#include <string_view>
#include <vector>

#include "util/core/file.h"
#include "util/core/io.h"
#include "util/scribe/config.h"
#include "util/scribe/level.h"
#include "util/scribe/logger.h"

namespace scribe {

// The layout Init gives to log lines: [03-05 07:08:09.042].
inline constexpr std::string_view InitTimeFormat = "[%m-%d %H:%M:%S.%L]";

// The process-wide logger, made on first use; it lives until the process
// ends (it is never destroyed, so that code running at exit may still log).
// Its printer writes to standard output, or to standard error after
// LogToStderr.
Logger* DefaultLogger();

// Makes DefaultLogger write to standard error instead of standard output,
// for a program whose standard output carries data. Only before the first
// call of DefaultLogger, on the thread that starts the program; false when
// the logger exists already, and nothing changes.
bool LogToStderr();

// Applies the configuration to DefaultLogger: its level from GetLogLevel (a
// name of no level switches logging off), the InitTimeFormat layout, and,
// when GetLogFile names a file, that file as a further output of its
// printer: a rolling file ("<dir>/<name>-$h$m$s<ext>", a new file every 24
// hours) when IsLogRolling, else a plain file emptied now. The file stays
// open until the process ends. A failure to create the file's directory or
// to open the file ends the process with status 1 after one line on
// standard error ("<date> <time> 创建日志目录失败,<error>" or
// "... 创建日志文件失败,<error>").
void Init(const Config& config);

// The log files Init opened (for a rolling file, the one being written
// now); empty without a log file. For start-up checks that must tell a log
// file apart from other files (File::Id), before other threads log: a
// rotation replaces the rolling file.
std::vector<const core::File*> LogFiles();

// POSIX: the descriptors of LogFiles() (scribe_posix.cpp).
std::vector<int> LogFileDescriptors();

// SetLevel of DefaultLogger.
Logger& SetLevel(std::string_view name);
// SetTimeFormat of DefaultLogger.
Logger& SetTimeFormat(std::string_view layout);
// AddOutput of DefaultLogger's printer; the writers are not owned and must
// live until the process ends.
template <std::derived_from<core::Writer>... W>
relay::Printer& AddOutput(W&... writers) {
  return DefaultLogger()->Printer->AddOutput(writers...);
}

}  // namespace scribe
