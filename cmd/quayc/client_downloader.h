// The Downloader: the record of one download run and its passes. Down and End
// run on the run loop's thread only; the range workers of a pass run on
// threads of their own, each writing only its own byte range of the output
// file and adding only to its own counter; UpdateRate runs on the reporter's
// thread and only reads. The length, the counter list and the counters are
// atomics, so none of this takes a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/quayc/curl_handle.h"
#include "cmd/quayc/ticker.h"
#include "util/core/error.h"
#include "util/core/file.h"

namespace quayc {

// One inclusive byte range; empty (or complete, once advanced) when Start > End.
struct Range {
  std::int64_t Start;
  std::int64_t End;
  friend bool operator==(const Range&, const Range&) = default;
};

// The number of logical processors this process may run on.
int AvailableProcessors();

// The default output: the platform's null device.
std::string NullDevice();

// "downloaded[<total>/<len>, <pct>%, <rate>/s]": the progress report's text.
// The percentage is total/len*100, or 0 while no length is known.
std::string ProgressText(std::int64_t total, std::int64_t len, std::int64_t rate);

class Downloader {
 public:
  // processors is the count the plan is capped by; tests may pass their own.
  Downloader(std::string url, std::string file, std::int32_t pts, std::int64_t max,
             int processors = AvailableProcessors());
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;
  ~Downloader();

  // One pass: probes and opens the output first if that has not succeeded
  // yet, then fetches every missing byte range once. Returns the probe's or
  // the open's error; worker failures are logged by the workers and show up
  // as missing bytes.
  core::Error Down();

  // Syncs and closes the output file, if one is open. Called once, after the
  // last pass.
  void End();

  // The progress reporter: logs a report once a second until stop is
  // requested.
  void UpdateRate(std::stop_token stop, Ticker::Source clock = Ticker::RealSource());

  // The plan: contiguous inclusive ranges covering [0, length), one per
  // worker, always at least one.
  std::vector<Range> getRange(std::int64_t length) const;

  // True once every byte of a known length has arrived.
  bool Complete() const;
  // Sum of the counters: bytes written to the output so far.
  std::int64_t Total() const;
  // The length to fetch: 0 before the probe, -1 while unknown.
  std::int64_t Length() const { return len_.load(std::memory_order_acquire); }
  // A local fault (the output cannot be opened or written) that retrying
  // cannot mend; the run ends. Read between passes only.
  const core::Error& Fatal() const { return fatal_; }
  // True when the last pass changed how the file is fetched (the server was
  // found to ignore ranges), so the next pass should follow without a pause.
  bool Switched() const { return switched_; }

  const std::string Url;
  std::string File;

 private:
  class rangeWorker;

  // Takes the probe's head: checks the status, learns the length, names
  // and opens the output.
  core::Error probe(const rangeWorker& probe);
  core::Error openOutput();
  void down(int index, std::int64_t start, std::int64_t end);
  // The ranges a stream walks: the plan, or one open-ended range while the
  // length is unknown.
  std::vector<Range> streamRanges(std::vector<Range> plan) const;
  // One sequential request from the first missing byte of ranges.
  void stream(const std::vector<Range>& ranges);
  void setFatal(core::Error err);
  std::atomic<std::int64_t>& counter(std::size_t i) const { return tasks_.load()[i]; }

  std::int32_t pts_;
  std::int64_t max_;
  int processors_;
  core::File fh_;
  bool probed_ = false;
  std::atomic<std::int64_t> len_{0};
  // The length the server declared, before the cap; -1 when none. Written
  // by the probe before any worker starts, read-only afterwards.
  std::int64_t declared_ = -1;
  // Published once, complete and zeroed, with release order; the reporter
  // loads it with acquire, so it never sees a partly built list.
  std::unique_ptr<std::atomic<std::int64_t>[]> taskStorage_;
  std::atomic<std::size_t> taskCount_{0};
  std::atomic<std::atomic<std::int64_t>*> tasks_{nullptr};
  // Set by a worker that got a whole-file answer to a ranged request; from
  // the next pass on, the rest comes through one sequential stream.
  std::atomic<bool> rangeIgnored_{false};
  bool switched_ = false;
  // Raised by the first local write failure; workers stop at their next
  // callback. fatal_ itself is guarded by fatalMu_ while workers run.
  std::atomic<bool> stopping_{false};
  std::mutex fatalMu_;
  core::Error fatal_;
  CurlShare share_;
};

}  // namespace quayc
