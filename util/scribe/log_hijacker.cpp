#include "util/scribe/log_hijacker.h"

#include <mutex>
#include <string>

#include "util/scribe/level.h"
#include "util/scribe/logger.h"
#include "util/scribe/relay/color.h"
#include "util/scribe/relay/errors.h"
#include "util/scribe/time_layout.h"

namespace scribe {
namespace {

// Written after the time and after the level title.
constexpr std::string_view separator = " ";

void writeTextLine(core::Writer& w, const Logger& logger, const Log& log) {
  if (!logger.TimeFormat.empty()) {
    const std::string time = FormatTime(logger.TimeFormat, log.Time);
    if (!time.empty()) {
      (void)w.Write(time);
      (void)w.Write(separator);
    }
  }
  if (log.Level != 0) {
    const auto& table = LevelTable();
    if (const auto it = table.find(log.Level); it != table.end()) {
      const LevelMetadata& level = *it->second;
      relay::WriteRich(w, level.Title, level.ColorCode, level.Style);
      (void)w.Write(separator);
    }
  }
  if (!logger.Prefix.empty()) (void)w.Write(Sprintf(logger.Prefix));
  (void)w.Write(log.Message);
  // The logger's flag, not the record's copy of it.
  if (logger.NewLine) (void)w.Write("\n");
}

}  // namespace

void logHijacker(relay::Ctx& ctx) {
  const auto* log = dynamic_cast<const Log*>(&ctx.Value());
  if (log == nullptr) {
    ctx.Next();
    return;
  }
  Logger& logger = *log->Logger;
  {
    std::unique_lock lock(logger.mu);
    try {
      core::Writer* w = logger.Printer.get();
      if (const auto it = logger.LevelOutput.find(log->Level);
          it != logger.LevelOutput.end() && it->second != nullptr) {
        w = it->second;
      }
      Formatter* formatter = logger.formatter.get();
      if (const auto it = logger.LevelFormatter.find(log->Level);
          it != logger.LevelFormatter.end()) {
        formatter = it->second.get();
      }
      // A formatter that fails is followed by the text line: no record is
      // lost to a formatter.
      if (formatter == nullptr || !formatter->Format(*w, *log)) writeTextLine(*w, logger, *log);
    } catch (...) {
      // Out of memory while rendering: the rest of the line is lost.
    }
  }
  ctx.Store({}, relay::ErrHandled);
}

}  // namespace scribe
