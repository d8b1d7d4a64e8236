/*
 * Collapses repeats of a text into a count. Log and Flush work out their lines from the map under
 * the mutex and emit them after releasing it, so an emitter may call back in without deadlock.
 */
#include "cmd/quayc/report/repeated_log.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "util/scribe/scribe.h"

namespace report {

RepeatedLog::RepeatedLog(std::chrono::seconds window, std::function<Clock::time_point()> now,
                         Emit emit)
    : window_(window), now_(std::move(now)), emit_(std::move(emit)) {
  if (!emit_) {
    emit_ = [](scribe::Level level, const std::string& line) {
      scribe::DefaultLogger()->Logf(level, "%s", line);
    };
  }
}

std::string WithRepeats(const std::string& text, int repeats) {
  if (repeats == 0) return text;
  return fmt::format("{} ({} more {})", text, repeats, repeats == 1 ? "time" : "times");
}

void RepeatedLog::Log(scribe::Level level, const std::string& text) {
  int repeats = 0;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point t = now_();
    // The text alone is the key: a repeat at another level joins the first entry and keeps its
    // level for Flush.
    auto [it, fresh] = seen_.try_emplace(text, seen{level, t, 0});
    if (!fresh) {
      if (t - it->second.logged < window_) {
        // The logged time stays put, so a steady stream still gets through: with a 30 s window,
        // texts at 0, 10, 20 and 30 s log at 0 and again at 30 with "(2 more times)".
        ++it->second.repeats;
        return;
      }
      repeats = std::exchange(it->second.repeats, 0);
      it->second.logged = t;
    }
  }
  emit_(level, WithRepeats(text, repeats));
}

void RepeatedLog::Flush() {
  std::vector<std::pair<scribe::Level, std::string>> lines;
  {
    std::lock_guard lock(mu_);
    for (auto& [text, s] : seen_) {
      if (s.repeats > 0) lines.emplace_back(s.level, WithRepeats(text, s.repeats));
    }
    seen_.clear();
  }
  for (const auto& [level, line] : lines) emit_(level, line);
}

}  // namespace report
