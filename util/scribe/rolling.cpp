#include "util/scribe/rolling.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <thread>

#include "util/core/file_system.h"
#include "util/core/local_time.h"

namespace scribe {
namespace {

using timePoint = std::chrono::system_clock::time_point;

__extension__ typedef __int128 int128;

// Seconds from 0001-01-01 00:00:00 UTC (proleptic Gregorian) to the Unix epoch.
constexpr std::int64_t yearOneToUnixSeconds = 62'135'596'800;

// t truncated to a whole multiple of period counted from 0001-01-01 00:00:00
// UTC; t itself for a period that is not positive. Counted from the Unix
// epoch instead, periods that do not divide a day (a week, say) would start
// at other moments. The span since year 1 exceeds 64-bit nanoseconds, hence
// the 128-bit arithmetic.
timePoint truncateToPeriod(timePoint t, std::chrono::nanoseconds period) {
  if (period.count() <= 0) return t;
  const std::int64_t sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const int128 sinceYearOne = int128{sinceEpoch} + int128{yearOneToUnixSeconds} * 1'000'000'000;
  int128 rest = sinceYearOne % period.count();
  if (rest < 0) rest += period.count();
  return t - std::chrono::duration_cast<timePoint::duration>(
                 std::chrono::nanoseconds(static_cast<std::int64_t>(rest)));
}

void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

std::string cleanPath(std::string_view path) {
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  if (cleaned.empty()) return ".";
  return cleaned;
}

// Runs callback(fileName) on a detached thread. An exception from the
// callback would end the process on that thread, so it is dropped there; if
// no thread can be started, the callback is skipped.
void startRotationCallback(const RotationFunction& callback, std::string fileName) {
  try {
    std::thread([callback, name = std::move(fileName)]() mutable {
      try {
        callback(std::move(name));
      } catch (...) {
      }
    }).detach();
  } catch (...) {
  }
}

}  // namespace

Writer::Writer(std::string filePattern_, std::chrono::nanoseconds period_,
               RotationFunction onRotate, Clock clock_)
    : OnRotate(std::move(onRotate)),
      filePattern(std::move(filePattern_)),
      period(period_),
      clock(std::move(clock_)) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
}

core::IoResult Writer::Write(std::string_view bytes) {
  if (closed) return {0, core::ErrClosed};
  // Rotation is checked on every write, so a line written in pieces may be
  // split between two files. Without an open file (the last rotation
  // failed) the rotation is tried again whatever the clock says.
  if (!w || clock() > nextRotate) {
    if (core::Error err = rotate()) return {0, err};
  }
  return w->Write(bytes);
}

core::Error Writer::Close() {
  if (closed) return core::ErrClosed;
  closed = true;
  if (!w) return core::Error();
  core::Error err = w->Close();
  w.reset();
  return err;
}

core::Error Writer::rotate() {
  // The name this rotation opens, which is also what OnRotate is given.
  const std::string previous = thisFile;
  if (w) {
    core::Error err = w->Close();
    // The descriptor is gone even when close reports an error; keeping the
    // dead file would fail every later write, so it is dropped either way.
    w.reset();
    if (err) return err;
    if (OnRotate) startRotationCallback(OnRotate, previous);
  }
  // Both separators count here. A failure shows in the open below.
  std::string dirName = thisFile;
  std::replace(dirName.begin(), dirName.end(), '\\', '/');
  (void)mkdirAll(pathDir(dirName), 0755);
  auto [file, err, failure] =
      core::File::Open(thisFile, {.access = core::OpenMode::Access::kAppend,
                                  .create = core::OpenMode::Create::kIfMissing,
                                  .permissions = 0644});
  if (err) return err;  // nextRotate stays in the past: the next write retries
  const timePoint periodStart = truncateToPeriod(clock(), period);
  updateFilename(periodStart);
  w.emplace(std::move(file));
  nextRotate = periodStart + period;
  return core::Error();
}

void Writer::updateFilename(timePoint t) {
  const std::tm local =
      core::LocalTime(std::chrono::system_clock::to_time_t(t)).value_or(std::tm{});
  std::string name = filePattern;
  replaceAll(name, "$Y", fmt::format("{:04d}", local.tm_year + 1900));
  replaceAll(name, "$M", fmt::format("{:02d}", local.tm_mon + 1));
  replaceAll(name, "$D", fmt::format("{:02d}", local.tm_mday));
  replaceAll(name, "$h", fmt::format("{:02d}", local.tm_hour));
  replaceAll(name, "$m", fmt::format("{:02d}", local.tm_min));
  replaceAll(name, "$s", fmt::format("{:02d}", local.tm_sec));
  thisFile = std::move(name);
}

std::pair<std::unique_ptr<Writer>, core::Error> NewWriter(std::string pattern,
                                                          std::chrono::nanoseconds period,
                                                          RotationFunction onRotate, Clock clock) {
  auto writer =
      std::make_unique<Writer>(std::move(pattern), period, std::move(onRotate), std::move(clock));
  writer->updateFilename(writer->clock());
  core::Error err = writer->rotate();
  return {std::move(writer), err};
}

std::string FileNoExt(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') break;
    if (name[i] == '.') return std::string(name.substr(0, i));
  }
  return std::string();
}

std::string pathDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

std::string pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string pathExt(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return std::string();
}

std::string rollingPattern(std::string_view logFile) {
  const std::string base = pathBase(logFile);
  std::string stem = FileNoExt(base);
  std::string ext = pathExt(logFile);
  // A name without an extension (or one that is only an extension, such as
  // ".log") keeps its whole name before the time: logs/app-153012, never
  // logs/-153012.
  if (stem.empty()) {
    stem = base;
    ext.clear();
  }
  return fmt::format("{}/{}-$h$m$s{}", pathDir(logFile), stem, ext);
}

core::Error mkdirAll(const std::string& path, unsigned perm) {
  // The empty name is refused by the system as a missing one.
  if (path.empty()) return core::MakeDirectory(path, perm);
  // Each ancestor in turn, outermost first, then the path itself; one that is
  // a directory already is passed over.
  for (std::size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    if (path[end - 1] == '/') continue;
    if (core::Error err = core::MakeDirectory(path.substr(0, end), perm)) return err;
  }
  return core::Error();
}

}  // namespace scribe
