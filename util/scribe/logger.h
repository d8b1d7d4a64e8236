// The logger: filters calls by level, formats messages into pooled records
// and hands them to its printer, whose hijacker (logHijacker) renders them.
// Configure a logger first (fields, setters); Logf is then safe from any
// number of threads at once. Lock order: the logger's mu, then the printer's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/core/io.h"
#include "util/scribe/formatter.h"
#include "util/scribe/level.h"
#include "util/scribe/log.h"
#include "util/scribe/printf.h"
#include "util/scribe/relay/hijacker.h"
#include "util/scribe/relay/printer.h"
#include "util/scribe/time_layout.h"

namespace scribe {

class Logger;

// Runs on each record that passes the threshold, before the printer sees it,
// on the logging thread and without the logger's lock. True: the record is
// dealt with; later handlers are skipped and nothing is printed. The record
// belongs to the call: keep no reference to it after returning.
using Handler = std::function<bool(Log&)>;

// Gives a record back to its logger's pool.
struct logReleaser {
  void operator()(Log* log) const noexcept;
};
using pooledLog = std::unique_ptr<Log, logReleaser>;

// Free records of one logger, for reuse; thread-safe. Grows to the largest
// number of records in use at once and never shrinks.
class logPool {
 public:
  // A free record, or a new one made for `owner`.
  pooledLog get(Logger& owner);
  // Takes a record back. Never allocates: get reserved room for every record.
  void put(Log* log) noexcept;

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Log>> free_;
  std::size_t made_ = 0;
};

// Registry of child loggers by name, in insertion order too. Nothing in this
// program adds to it.
struct loggerMap {
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<Logger>> Items;
  std::map<int, std::string> itemsOrdered;
};

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Written between the level title and the message, as a format without
  // arguments.
  std::string Prefix;
  // Threshold: records of a greater level are dropped; 0 lets only records
  // of level 0 through.
  scribe::Level Level = 4;
  // Layout of the time that starts each line (see FormatTime); empty: no
  // time, and records carry none.
  std::string TimeFormat{DefaultTimeFormat};
  // Most frames in a debug record's stack trace: 0 no bound, negative none.
  int StacktraceLimit = 0;
  // Each line ends with a line feed; copied into every record.
  bool NewLine = true;
  // Receives every record no handler takes.
  std::shared_ptr<relay::Printer> Printer;
  // Writers (not owned) that replace the printer for the records of a level.
  std::map<scribe::Level, core::Writer*> LevelOutput;
  // Formatters for the records of a level (looked up with the record's
  // level), before the logger-wide one.
  std::map<scribe::Level, std::shared_ptr<scribe::Formatter>> LevelFormatter;

  // Logs the format applied to the arguments (Sprintf) at `level`.
  //  - Dropped at once, formatting nothing, when `level` is above Level.
  //  - Columns arguments are taken out and merged into the record's columns
  //    (a key met again takes the later value); with no other argument left,
  //    the format is the message as it stands, verbs and all.
  //  - Debug records (5) carry the caller's stack trace.
  //  - A fatal record (1) that gets through ends the process with status 1
  //    once it is written.
  // Never throws.
  template <typename... Args>
  void Logf(scribe::Level level, std::string_view format, Args&&... args) {
    if (Level < level) return;
    logf(level, format, args...);
  }

  // Level from a level name (ParseLevel): a name of no level gives 0.
  Logger& SetLevel(std::string_view name);
  // The time layout of lines; empty turns the time off.
  Logger& SetTimeFormat(std::string_view layout);
  // Appends a handler; handlers run in the order added.
  Logger& AddHandler(Handler h);
  // The formatter of every record (none: text lines), e.g. one from
  // RegisteredFormatter.
  Logger& SetFormatter(std::shared_ptr<scribe::Formatter> f);
  // The formatter registered under name ("json" on every new logger), or none.
  std::shared_ptr<scribe::Formatter> RegisteredFormatter(std::string_view name) const;

 private:
  friend std::unique_ptr<Logger> New(core::Writer& output);
  friend void logHijacker(relay::Ctx& ctx);
  friend struct logReleaser;

  explicit Logger(std::shared_ptr<relay::Printer> printer);

  template <typename... Args>
  void logf(scribe::Level level, std::string_view format, const Args&... args) noexcept;

  // Reduces one Logf argument: Columns merge into columns, others are kept
  // for the format.
  template <std::size_t N, typename T>
  static void collect(std::array<printfArg, N>& kept, std::size_t& count,
                      std::optional<Columns>& columns, const T& arg) {
    if constexpr (std::is_same_v<T, Columns>) {
      if (!columns) columns.emplace();
      for (const auto& [name, value] : arg) columns->insert_or_assign(name, value);
    } else {
      kept[count++] = printfArg::From(arg);
    }
  }

  // Hands a record of the message to the handlers and then the printer when
  // the level passes; ends the process after a fatal record.
  void print(scribe::Level level, std::string message, bool newLine,
             std::optional<Columns> columns) noexcept;
  // A record from the pool with every field but Logger set anew.
  pooledLog acquireLog(scribe::Level level, std::string message, bool newLine,
                       std::optional<Columns> columns);

  // Held exclusively by the setters and for the rendering of a whole record,
  // so one logger renders one record at a time. Lock order: mu, then the
  // printer's mutex; nothing the printer writes to may log through this
  // logger (mu is not re-entrant).
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<scribe::Formatter>, std::less<>> formatters;
  std::shared_ptr<scribe::Formatter> formatter;
  std::vector<Handler> handlers;
  logPool logs;
  std::unique_ptr<loggerMap> children;
};

// A new logger: threshold 4 (info), the default time layout, line feeds on,
// and a printer on standard output in direct and sync mode with logHijacker
// as its hijacker.
std::unique_ptr<Logger> New();
// The same with `output` (not owned, must outlive the logger) in place of
// standard output.
std::unique_ptr<Logger> New(core::Writer& output);

template <typename... Args>
void Logger::logf(scribe::Level level, std::string_view format, const Args&... args) noexcept {
  try {
    std::optional<Columns> columns;
    std::array<printfArg, sizeof...(Args)> kept;
    std::size_t count = 0;
    (collect(kept, count, columns, args), ...);
    std::string message =
        count == 0 ? std::string(format) : sprintfArgs(format, std::span(kept.data(), count));
    print(level, std::move(message), NewLine, std::move(columns));
  } catch (...) {
    // Only memory can run out here. The record is lost, but a fatal call
    // still ends the process.
    if (level == 1) std::_Exit(1);
  }
}

}  // namespace scribe
