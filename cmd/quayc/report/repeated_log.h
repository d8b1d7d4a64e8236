// RepeatedLog: log lines that a failing server can make the workers write
// over and over. A line is logged the first time; the same text again
// within a window is only counted, and the count is logged with the text
// once the window has passed or on Flush. Thread-safe: one mutex guards the
// counts, and lines are logged after it is released.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "util/scribe/level.h"

namespace report {

class RepeatedLog {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the same text is only counted after it was logged.
  static constexpr std::chrono::seconds kDefaultWindow{30};

  // Where a line goes: the default logger unless a test gives its own.
  using Emit = std::function<void(scribe::Level, const std::string&)>;

  explicit RepeatedLog(std::chrono::seconds window = kDefaultWindow,
                       std::function<Clock::time_point()> now = Clock::now, Emit emit = {});

  // Logs text at level, or counts it when the
  // same text was logged less than the window ago. A text that comes back
  // after the window is logged with the count of the repeats it stood for:
  // "<text> (<n> more times)", or as it is when there were none.
  void Log(scribe::Level level, const std::string& text);

  // Logs the count of every text repeated since it was last logged, and
  // forgets them all.
  void Flush();

 private:
  struct seen {
    scribe::Level level;
    Clock::time_point logged;
    int repeats = 0;
  };
  const std::chrono::seconds window_;
  const std::function<Clock::time_point()> now_;
  Emit emit_;
  std::mutex mu_;
  std::map<std::string, seen> seen_;  // guarded by mu_
};

// "<text> (<n> more times)"; the text alone when n is 0.
std::string WithRepeats(const std::string& text, int repeats);

}  // namespace report
