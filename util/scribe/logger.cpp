#include "util/scribe/logger.h"

#include <chrono>

#include "util/core/file.h"
#include "util/scribe/log_hijacker.h"
#include "util/scribe/stacktrace.h"

namespace scribe {

namespace {

constexpr Level fatalLevel = 1;
constexpr Level debugLevel = 5;

}  // namespace

void logReleaser::operator()(Log* log) const noexcept { log->Logger->logs.put(log); }

pooledLog logPool::get(Logger& owner) {
  {
    std::lock_guard guard(mu_);
    if (!free_.empty()) {
      pooledLog log(free_.back().release());
      free_.pop_back();
      return log;
    }
  }
  auto log = std::make_unique<Log>();
  log->Logger = &owner;
  std::lock_guard guard(mu_);
  // Room for every record ever made, so that put never allocates.
  free_.reserve(++made_);
  return pooledLog(log.release());
}

void logPool::put(Log* log) noexcept {
  std::lock_guard guard(mu_);
  free_.emplace_back(log);
}

Logger::Logger(std::shared_ptr<relay::Printer> printer) : Printer(std::move(printer)) {
  formatters.emplace("json", std::make_shared<JSONFormatter>());
  children = std::make_unique<loggerMap>();
  // mingw-w64's winpthreads makes a statically initialised read-write lock
  // (std::shared_mutex) on its first use, and two threads that first use it
  // at once may each get a lock of their own: records then interleave. Used
  // once here, before any other thread can see the logger, it is made.
  { const std::unique_lock made(mu); }
}

Logger::~Logger() = default;

Logger& Logger::SetLevel(std::string_view name) {
  std::unique_lock lock(mu);
  Level = ParseLevel(name);
  return *this;
}

Logger& Logger::SetTimeFormat(std::string_view layout) {
  std::unique_lock lock(mu);
  TimeFormat = std::string(layout);
  return *this;
}

Logger& Logger::AddHandler(Handler h) {
  std::unique_lock lock(mu);
  handlers.push_back(std::move(h));
  return *this;
}

Logger& Logger::SetFormatter(std::shared_ptr<scribe::Formatter> f) {
  std::unique_lock lock(mu);
  formatter = std::move(f);
  return *this;
}

std::shared_ptr<Formatter> Logger::RegisteredFormatter(std::string_view name) const {
  const auto it = formatters.find(name);
  return it != formatters.end() ? it->second : nullptr;
}

void Logger::print(scribe::Level level, std::string message, bool newLine,
                   std::optional<Columns> columns) noexcept {
  if (Level >= level) {
    try {
      const pooledLog log = acquireLog(level, std::move(message), newLine, std::move(columns));
      if (level == debugLevel) log->Stacktrace = GetStacktrace(StacktraceLimit);
      bool taken = false;
      for (const Handler& handler : handlers) {
        if (handler(*log)) {
          taken = true;
          break;
        }
      }
      // The printer's results are dropped: logging reports no failure.
      if (!taken) {
        if (newLine) {
          (void)Printer->Println(*log);
        } else {
          (void)Printer->Print(*log);
        }
      }
    } catch (...) {
      // Out of memory, or a handler that threw: the record is lost, and it
      // is back in the pool all the same.
    }
  }
  // Every write of the line is unbuffered and done by now; nothing else is
  // flushed or cleaned up.
  if (level == fatalLevel) std::_Exit(1);
}

pooledLog Logger::acquireLog(scribe::Level level, std::string message, bool newLine,
                             std::optional<Columns> columns) {
  pooledLog log = logs.get(*this);
  log->NewLine = newLine;
  if (!TimeFormat.empty()) {
    log->Time = std::chrono::system_clock::now();
    log->Timestamp = std::chrono::floor<std::chrono::seconds>(log->Time.time_since_epoch()).count();
  } else {
    log->Time = {};
    log->Timestamp = 0;
  }
  log->Level = level;
  log->Message = std::move(message);
  log->Columns = std::move(columns);
  log->Stacktrace.clear();
  return log;
}

std::unique_ptr<Logger> New() { return New(core::File::Stdout()); }

std::unique_ptr<Logger> New(core::Writer& output) {
  // NewPrinter settles the console probe before the output's colour flag is
  // fixed; the level table exists before any record can be rendered.
  std::shared_ptr<relay::Printer> printer = relay::NewPrinter({}, &output);
  printer->EnableDirectOutput().Hijack(logHijacker).SetSync(true);
  (void)LevelTable();
  return std::unique_ptr<Logger>(new Logger(std::move(printer)));
}

}  // namespace scribe
