#include "util/scribe/scribe.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "util/core/file.h"
#include "util/scribe/printf.h"
#include "util/scribe/rolling.h"
#include "util/scribe/time_layout.h"

namespace scribe {
namespace {

constexpr auto rollingPeriod = std::chrono::hours(24);

// The log files Init adds to DefaultLogger's printer. Leaked on purpose, like
// the logger: a static destructor closing them could run while another
// thread, or a later static destructor, still logs.
std::vector<std::unique_ptr<core::Writer>>& logOutputs() {
  static auto* outputs = new std::vector<std::unique_ptr<core::Writer>>();
  return *outputs;
}

// Ends the process after one line on standard error: local date and time,
// then the message.
[[noreturn]] void fatalSetup(std::string_view format, const core::Error& err) {
  const std::string line = FormatTime("%Y/%m/%d %H:%M:%S", std::chrono::system_clock::now()) + " " +
                           Sprintf(format, err) + "\n";
  (void)core::File::Stderr().Write(line);
  std::_Exit(1);
}

// The console stream DefaultLogger is made with, and whether it is made.
// Written before the logger exists, on the thread that starts the program.
core::File* consoleStream = nullptr;
std::atomic<bool> loggerMade{false};

}  // namespace

Logger* DefaultLogger() {
  // Made on first use, so no other file's static initialisation can reach it
  // before it exists; New runs the console probe (inside NewPrinter) and
  // builds the level table before the logger. Never destroyed: statics torn
  // down at exit may still log through it.
  static Logger* const logger = [] {
    loggerMade.store(true, std::memory_order_relaxed);
    return New(consoleStream != nullptr ? *consoleStream : core::File::Stdout()).release();
  }();
  return logger;
}

bool LogToStderr() {
  if (loggerMade.load(std::memory_order_relaxed)) return false;
  consoleStream = &core::File::Stderr();
  return true;
}

std::vector<const core::File*> LogFiles() {
  std::vector<const core::File*> files;
  for (const auto& output : logOutputs()) {
    const core::File* file = dynamic_cast<const core::File*>(output.get());
    if (const auto* rolling = dynamic_cast<const Writer*>(output.get())) file = rolling->File();
    if (file != nullptr && file->IsOpen()) files.push_back(file);
  }
  return files;
}

Logger& SetLevel(std::string_view name) { return DefaultLogger()->SetLevel(name); }

Logger& SetTimeFormat(std::string_view layout) { return DefaultLogger()->SetTimeFormat(layout); }

void Init(const Config& config) {
  SetLevel(config.GetLogLevel());
  SetTimeFormat(InitTimeFormat);
  const std::string logFile = config.GetLogFile();
  if (logFile.empty()) return;

  if (core::Error err = mkdirAll(pathDir(logFile), 0755)) fatalSetup("创建日志目录失败,%s", err);

  if (config.IsLogRolling()) {
    auto [writer, err] = NewWriter(rollingPattern(logFile), rollingPeriod, nullptr);
    if (err) fatalSetup("创建日志文件失败,%s", err);
    // Owned first, so the printer never holds a writer that is gone.
    logOutputs().push_back(std::move(writer));
    AddOutput(*logOutputs().back());
    return;
  }
  auto [file, err, failure] =
      core::File::Open(logFile, {.access = core::OpenMode::Access::kReadWrite,
                                 .create = core::OpenMode::Create::kTruncate,
                                 .permissions = 0666});
  if (err) fatalSetup("创建日志文件失败,%s", err);
  logOutputs().push_back(std::make_unique<core::File>(std::move(file)));
  AddOutput(*logOutputs().back());
}

}  // namespace scribe
