// scribe::Config: what the log set-up needs to know about the configuration.
// An interface only; the configuration package implements it, so it sits
// below that package and carries no state. Implementations decide their own
// thread-safety; the log set-up reads it once, at start-up.
#pragma once

#include <string>

namespace scribe {

class Config {
 public:
  virtual ~Config() = default;
  // Path of the log file; empty means log to the console only.
  virtual std::string GetLogFile() const = 0;
  // Name of the log level, as ParseLevel reads it.
  virtual std::string GetLogLevel() const = 0;
  // True: the log file rolls over daily.
  virtual bool IsLogRolling() const = 0;
};

}  // namespace scribe
