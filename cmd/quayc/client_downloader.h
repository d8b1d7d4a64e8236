// The Downloader: the record of one download run and its passes. Down and End
// run on the run loop's thread only. During a pass the workers run on
// threads of their own: each holds one lease of the segment table at a time
// and writes only that lease's bytes; UpdateRate runs on the reporter's
// thread and only reads the length and the table's written total, both
// atomics, so the reporter never waits for a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/quayc/answer_rules.h"
#include "cmd/quayc/curl_handle.h"
#include "cmd/quayc/repeated_log.h"
#include "cmd/quayc/resume_state.h"
#include "cmd/quayc/segment_table.h"
#include "cmd/quayc/ticker.h"
#include "util/core/error.h"
#include "util/core/file.h"

namespace quayc {

class LeaseWriter;
class ResponseHead;
class Transfer;

// The pause before a failed pass is followed by the next, and the shortest
// wait of a worker answered 429 or 503, whatever Retry-After says: a server
// is not asked again sooner.
inline constexpr std::chrono::seconds kRetryPause{2};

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
  // yet, then fetches missing bytes until nothing is left to claim. Returns
  // the probe's or the open's error; worker failures are logged by the
  // workers and show up as missing bytes.
  core::Error Down();

  // Syncs and closes the output file, if one is open; then removes the
  // state file of a complete download, or saves it for a later run. Called
  // once, after the last pass.
  void End();

  // Stops the pass under way and every later one, from any thread (a stop
  // signal): workers end their transfers within about a second.
  void Stop();
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
  // True when a state file holds this run's progress (the output is a
  // regular file and the state could be saved).
  bool StateKept() const;

  // The progress reporter: logs a report once a second until stop is
  // requested.
  void UpdateRate(std::stop_token stop, Ticker::Source clock = Ticker::RealSource());

  // The plan: contiguous inclusive ranges covering [0, length), one per
  // worker, always at least one. Its ranges are the table's first segments.
  std::vector<Range> getRange(std::int64_t length) const;

  // True once every byte of a known length has arrived.
  bool Complete() const;
  // Bytes written to the output so far, those a resumed run found on disk
  // included.
  std::int64_t Total() const;
  // Bytes found on disk from an earlier run (of the version now fetched).
  std::int64_t Resumed() const { return resumed_.load(std::memory_order_acquire); }
  // True when the last pass found that the file changed on the server: the
  // next pass starts it over from byte 0.
  bool Changed() const { return changed_.load(std::memory_order_acquire); }
  // The length to fetch: 0 before the probe, -1 while unknown.
  std::int64_t Length() const { return len_.load(std::memory_order_acquire); }
  // A local fault (the output cannot be opened or written) that retrying
  // cannot mend; the run ends. Read between passes only.
  const core::Error& Fatal() const { return fatal_; }
  // True when the last pass changed how the file is fetched (the server was
  // found to ignore ranges), so the next pass should follow without a pause.
  bool Switched() const { return switched_; }
  // The delay a 429 or 503 answer to the probe asked for, if any; read by
  // the run loop after a failed pass.
  std::optional<std::chrono::seconds> RetryAfter() const { return retryAfter_; }

  const std::string Url;
  std::string File;

 private:
  class sequentialBody;
  class rangedBody;
  class probeBody;

  // Takes the probe's accepted head: learns the length, names and opens the
  // output, builds the table.
  core::Error probe(const ResponseHead& head, const std::string& effectiveUrl);
  // Opens File: as it stands for a name the user gave, as a new file (maybe
  // renamed to a free name.N) for one the server chose.
  core::Error openOutput(bool serverNamed);
  // The probe's thread: the plain GET, then, once its body stops, the loop
  // of a range worker on the same handle.
  void probeWorker(std::stop_token stop, Transfer& transfer, std::promise<core::Error>& decided);
  // A range worker's loop: claim, fetch, until nothing is left to claim.
  void rangeWorker(std::stop_token stop, Transfer& transfer, LeaseWriter& writer);
  enum class fetchOutcome { kMoved, kNothing, kBusy, kStop };
  fetchOutcome fetchLease(std::stop_token stop, Transfer& transfer, LeaseWriter& writer,
                          SegmentTable::Lease lease, std::chrono::seconds& wait);
  // One sequential request from the first missing byte (unknown length, or a
  // server that ignores ranges).
  void stream(std::stop_token stop);
  bool streaming() const;
  void setFatal(core::Error err);
  // A worker saw an answer of another version: log it once, stop the pass,
  // and have the next one start the file over.
  void fileChanged(const core::Error& reason);
  // Forgets the table and what the probe learnt, for a new version.
  void restart();
  // Takes the state file beside the output into account once the probe's
  // head is in: restores the table from it, or starts over. Builds the table.
  // length is what this run fetches of the new version: the cap or the
  // declared length, -1 when unknown.
  void loadState(const std::vector<Range>& plan, std::int64_t length, const Identity& now);
  // Saves the state file (snapshot of written bytes, output synced, then the
  // state); a failure warns once and stops saving. Thread-safe.
  void saveState();
  void saveStateLocked();
  // The pass's saver: saves every kSaveEvery until stop.
  void saveEvery(std::stop_token stop);
  // Logs "request <url> error <err>"; a line the server makes the workers
  // repeat is logged once with a count.
  void logRequestError(const core::Error& err);
  // An answer disagreed with what was asked (or showed another version).
  // The second in a run gives ranges up: from then on every pass fetches
  // the whole file through one connection, and this pass stops. True once
  // ranges are given up.
  bool disagreed();
  SegmentTable* table() const { return table_.load(std::memory_order_acquire); }

  std::int32_t pts_;
  std::int64_t max_;
  int processors_;
  core::File fh_;
  std::mutex writeTurn_;  // the writers' turns at fh_ (see LeaseWriter)
  bool probed_ = false;
  std::atomic<std::int64_t> len_{0};
  // The length the server declared, before the cap; -1 when none. Written
  // by the probe before any other worker starts, read-only afterwards.
  std::int64_t declared_ = -1;
  // Made once by the probe and published with release order; the reporter
  // loads it with acquire, so it never sees a partly built table.
  std::unique_ptr<SegmentTable> tableOwner_;
  std::atomic<SegmentTable*> table_{nullptr};
  // Set by a worker that got a whole-file answer to a ranged request; from
  // the next pass on, the rest comes through one sequential stream.
  std::atomic<bool> rangeIgnored_{false};
  bool switched_ = false;
  std::optional<std::chrono::seconds> retryAfter_;
  // Stops every worker of the pass at once (a local write failure). The
  // pass ties each worker's own stop token to it.
  std::stop_source passStop_;
  std::mutex passMu_;  // guards the assignment of passStop_ against Stop
  std::atomic<bool> stopped_{false};
  // The version being fetched; written by the probe before other workers
  // start, read-only afterwards.
  Identity known_;
  std::atomic<bool> changed_{false};
  std::atomic<std::int64_t> resumed_{0};
  // Tables of versions given up; kept so a reporter that loaded one still
  // reads valid memory.
  std::vector<std::unique_ptr<SegmentTable>> retired_;
  // The state file: its path (empty when none is kept) and what it records
  // besides the written bytes. Guarded by stateMu_, which also serialises
  // saves with each other and with End.
  mutable std::mutex stateMu_;
  std::string statePath_;
  ResumeState state_;
  // The next probe starts the file over: what the old version left past the
  // new one's end is cut off. Run loop and probe only, never concurrently.
  bool restarting_ = false;
  // Answers that disagreed with their request, over the run, and whether
  // ranges were given up for it (sticky).
  std::atomic<int> disagreements_{0};
  std::atomic<bool> wholeFile_{false};
  RepeatedLog requestErrors_;
  std::mutex fatalMu_;  // guards fatal_ while workers run
  core::Error fatal_;
  CurlShare share_;
};

}  // namespace quayc
