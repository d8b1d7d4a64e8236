// env::Config: the record read from the shared JSON configuration file, and
// Load, which reads it. A loaded Config belongs to its caller and is not
// changed afterwards, so it may be read from any thread once loaded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/core/error.h"
#include "util/scribe/config.h"

namespace env {

// The sibling server command's section; this program reads and keeps it only.
struct ServerConfig {
  std::string Listen;
  std::string Public;
};

class Config final : public scribe::Config {
 public:
  std::string LogLevel;     // level name; empty means the default level
  std::string LogFile;      // empty means no log file
  bool LogRolling = false;  // true: the log file rolls over daily
  // Absent only while decoding: every Config that Load returns has one.
  std::optional<ServerConfig> Server;

  // LogLevel, or "info" when it is empty.
  std::string GetLogLevel() const override;
  std::string GetLogFile() const override;
  bool IsLogRolling() const override;
};

// Reads the first JSON value of the file at path ("./config.json" when path
// is empty). A file that cannot be opened gives the defaults and no error; a
// file that fails to decode, or is larger than 1 MiB, gives no record and
// the error.
std::pair<std::unique_ptr<Config>, core::Error> Load(std::string path);

// The line that says config's logLevel names no level, with the names of
// those it may name; empty when it names one or is not set. Logging is off
// under such a name, so this line is the only word of the mistake.
std::string UnknownLevelLine(const Config& config);

}  // namespace env
