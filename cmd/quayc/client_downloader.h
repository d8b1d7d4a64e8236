// The Downloader: the record of one download run and its passes, cut by how
// long each piece lives and who writes it:
//   - the version being fetched and its segment table (Fetch), decided on
//     the probe's thread from the probe's answer and handed to the run loop
//     once, replaced whole when the file changes on the server;
//   - the output (Output): the file, the writers' turns, the state file;
//   - the pass (Pass): its threads, stop source and findings, made by Down
//     and gone when it returns.
// Its work sits in three files: the run loop's part of a pass here, the
// probe and the decision of the run in probe.cpp, the range worker and the
// stream in range_worker.cpp.
// Down and End run on the run loop's thread only; Stop from any thread.
// UpdateRate runs on the reporter's thread and reads only the length and the
// table's written total, both atomics, so the reporter never waits for a
// worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/quayc/growth.h"
#include "cmd/quayc/http/answer_rules.h"
#include "cmd/quayc/http/byte_span.h"
#include "cmd/quayc/http/digest.h"
#include "cmd/quayc/machine.h"
#include "cmd/quayc/output/body_sink.h"
#include "cmd/quayc/output/lease_writer.h"
#include "cmd/quayc/output/output.h"
#include "cmd/quayc/ranged_request.h"
#include "cmd/quayc/report/answer_log.h"
#include "cmd/quayc/report/ticker.h"
#include "cmd/quayc/schedule/first_leases.h"
#include "cmd/quayc/schedule/pass.h"
#include "cmd/quayc/schedule/segment_table.h"
#include "cmd/quayc/schedule/stall_watch.h"
#include "cmd/quayc/sources.h"
#include "cmd/quayc/transfer/transfer.h"
#include "cmd/quayc/version.h"
#include "util/core/error.h"

namespace quayc {

// Every source of the file (-u and the mirrors) has failed, or is not the
// file: no retry can mend it.
extern const core::Error ErrNoSource;

// The pause before a failed pass is followed by the next, and the shortest
// wait of a worker answered 429 or 503, whatever Retry-After says: a server
// is not asked again sooner.
inline constexpr std::chrono::seconds kRetryPause{2};

// An output written in order holds this much per connection in memory past
// the bytes its file has taken (see StreamWindow): each connection has the
// piece it fetches (kStreamPiece) and room to fetch the next one while the
// front catches up with it, so the window grows with the connections rather
// than cutting each one's share smaller as they are added.
inline constexpr std::int64_t kWindowPerConnection = 8 << 20;
// The most a connection claims at once for an output written in order: a
// piece far smaller takes as long to ask for as to fetch on a fast link.
inline constexpr std::int64_t kStreamPiece = kWindowPerConnection / 2;

class Downloader {
 public:
  // Where a run stands. Changed on the run loop's thread only, each change
  // logged at debug level.
  enum class Phase {
    kProbing,     // the next pass asks for the file's head first
    kRanged,      // passes fetch missing segments through ranged requests
    kStreaming,   // one sequential stream (no length, or ranges refused)
    kRestarting,  // the file changed on the server: the next pass starts over
    kDone,        // every byte is in
    kFailed,      // a local fault no retry can mend
  };

  // processors is the count the plan is capped by; tests may pass their own,
  // and a transfer factory that answers without a network.
  Downloader(std::string url, std::string file, std::int32_t pts, std::int64_t max,
             int processors = AvailableProcessors(), transfer::TransferFactory transfers = {});
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;
  ~Downloader();

  // One pass: probes and opens the output first if that has not succeeded
  // yet, then fetches missing bytes until nothing is left to claim. Returns
  // the probe's or the open's error; worker failures are logged by the
  // workers and show up as missing bytes.
  core::Error Down();

  // Syncs and closes the output file, if one is open, once a complete
  // download written in order has reached its file and a file expected to
  // have a digest is checked; then removes the state file of a complete
  // download (or of one that failed a check), or saves it for a later run.
  // Called once, after the last pass. Returns why a complete download did
  // not reach its file whole (its reader went away, or a stop came first)
  // or is not right (ErrDigestMismatch).
  core::Error End();

  // Stops the pass under way and every later one, from any thread (a stop
  // signal): every transfer ends at once.
  void Stop();

  // The file is expected to have digest (the user's checksum): checked as
  // its bytes arrive, and at the end (see End). Before the first pass.
  void Check(http::ExpectedDigest digest) { checksum_ = std::move(digest); }
  // The run's receive rate is capped at bytesPerSecond (-limit-rate, which
  // the transfers enforce): the tables weigh it (see SegmentTable::Cap).
  // Before the first pass.
  void CapRate(std::int64_t bytesPerSecond) { cap_ = bytesPerSecond; }
  // Another source of the file (-mirror): checked against the first answer
  // in parallel with the run, then asked for ranges like the first, the
  // faster source taking more. Before the first pass.
  void AddMirror(std::string url, transfer::TransferFactory transfers) {
    sources_.AddMirror(std::move(url), std::move(transfers));
  }
  // What each source came to, for the summary.
  std::vector<Sources::Figures> SourceFigures() const { return sources_.Report(); }

  // The run loop counts its attempts (-tries): a range worker answered 429
  // or 503 then leaves its pass instead of waiting in it, so the wait comes
  // between passes, where each is an attempt. Before the first pass.
  void CountAttempts() { countAttempts_ = true; }
  // A ranged pass into a file may grow past its plan's connections, and
  // past the processors, up to most (-max-connections), while more bring
  // more (see Growth); 0 or fewer than the plan's: never. Before the first
  // pass.
  void MaxConnections(int most) { ceiling_ = most; }

  // The progress reporter: logs a report once a second until stop is
  // requested.
  void UpdateRate(std::stop_token stop,
                  report::Ticker::Source clock = report::Ticker::RealSource());

  // The plan: contiguous inclusive ranges covering [0, length), one per
  // worker, always at least one. Its ranges are the table's first segments.
  std::vector<http::Range> getRange(std::int64_t length) const;

  Phase CurrentPhase() const { return phase_; }
  // True once every byte of a known length has arrived.
  bool Complete() const;
  // Bytes written to the output so far, those a resumed run found on disk
  // included: of the version fetched now, or, while none is (a version
  // started over, a run that ended before the next was decided), of the
  // last one.
  std::int64_t Total() const;
  // Bytes found on disk from an earlier run (of the version now fetched).
  std::int64_t Resumed() const;
  // The length to fetch (len): 0 before the probe, -1 while unknown.
  std::int64_t Length() const { return len_.load(std::memory_order_acquire); }
  // What the last pass asked of the run loop. Fatal: a local fault (the
  // output cannot be opened or written) that retrying cannot mend.
  const core::Error& Fatal() const { return last_.Fatal; }
  // The file changed on the server: the next pass starts it over.
  bool Changed() const { return phase_ == Phase::kRestarting; }
  // The last pass changed how the file is fetched (ranges are asked for no
  // more), so the next pass should follow without a pause.
  bool Switched() const { return last_.RangesIgnored; }
  // Requests of the run that failed (no answer, an answer refused, a body
  // broken off): their bytes were asked for again.
  std::int64_t Retried() const { return answers_.FailedRequests(); }
  // The delay a 429 or 503 to the probe or a stream asked for.
  std::optional<std::chrono::seconds> RetryAfter() const { return last_.RetryAfter; }
  // The last pass saw a 429 or 503.
  bool Busy() const { return last_.Busy; }
  // The text of the run's last request error; empty before any.
  std::string LastRequestError() const { return answers_.LastError(); }
  // True when a state file holds this run's progress.
  bool StateKept() const { return output_.StateKept(); }
  // True when the output's name was chosen by the server (-o "").
  bool ServerNamed() const { return output_.ServerNamed(); }
  // Connections at work now (each worker holds one at a time), and the
  // most the run had at once. Any thread.
  int Connections() const { return live_.load(std::memory_order_relaxed); }
  int MostConnections() const { return most_.load(std::memory_order_relaxed); }

  const std::string Url;
  std::string File;

 private:
  // What a run fetches now: the version the probe accepted and the table of
  // its bytes, made together on the probe's thread and retired together.
  struct Fetch {
    Version version;
    std::unique_ptr<schedule::SegmentTable> table;
    std::int64_t resumed = 0;  // bytes found on disk at its start
  };
  // The current Fetch, published with release order once built so the
  // reporter never sees a partly built table, and every one made, so a
  // reporter that loaded a retired one still reads valid memory. Publish
  // and Retire run on one thread at a time (see settle).
  class fetches {
   public:
    Fetch* Current() const { return current_.load(std::memory_order_acquire); }
    // The current one, or the one retired last while none is: what the
    // progress shows. Any thread.
    const Fetch* Shown() const { return shown_.load(std::memory_order_acquire); }
    bool Any() const { return !all_.empty(); }
    // The last one made, retired or not.
    const Fetch& Last() const { return *all_.back(); }
    void Publish(std::unique_ptr<Fetch> f);
    void Retire() { current_.store(nullptr, std::memory_order_release); }

   private:
    std::atomic<Fetch*> current_{nullptr};
    std::atomic<const Fetch*> shown_{nullptr};
    std::vector<std::unique_ptr<Fetch>> all_;
  };
  class probeAnswer;
  // kSwapped and kClosed: the growth rule cut the request short to swap
  // the connection for a new one, or to close it; kRefused: the server
  // refused a connection while others work, which then ends (with mirrors:
  // asks another source with room).
  enum class reaction { kMoved, kNothing, kBusy, kStalled, kSwapped, kClosed, kRefused, kStop };
  // What a range worker does after a request: claims the next lease, asks
  // for the same one again, or ends.
  enum class workerStep { kClaim, kAgain, kEnd };
  // One range worker's connection, writer and line in the pass's stall
  // watch, for its life in the pass; the transfer is replaced when its
  // connection stalls. The worker's thread only.
  // With growth, its seat in the count.
  struct worker {
    // A connection to source source.
    worker(Downloader& d, schedule::Pass& pass, int number, int source = 0);
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;
    ~worker();
    Downloader& d;
    Sources& sources;
    // The source its connection asks; -1 once it left the sources.
    int source;
    schedule::Pass& pass;
    std::unique_ptr<transfer::Transfer> transfer;
    output::LeaseWriter writer;
    schedule::StallWatch::Line line;
    std::optional<Growth::Seat> seat;
    // The stop token of the next claim, wait or request: the pass's, which
    // the growth rule may stop too.
    std::stop_token Step() { return seat ? seat->Step(pass.Token()) : pass.Token(); }
  };

  // The run loop's part of a pass (client_downloader.cpp).
  //
  // A file that changed starts over, and the table's resting segments may be
  // claimed again.
  void beginPass();
  // Starts the probe and the connections that open while it waits, and
  // waits for its decision; the probe's error, after the pass has ended.
  core::Error startProbing(schedule::Pass& pass, std::promise<core::Error>& decided,
                           schedule::FirstLeases& first);
  // Starts the workers of a pass that does not probe: a stream, or one
  // range worker per connection.
  void startWorkers(schedule::Pass& pass);
  // Takes what the joined pass found, and the output's own failure.
  void record(const schedule::Pass& pass);
  // The phase the run goes on in, from what the pass found.
  void conclude();
  // Starts a thread of pass; once its work is done and the last byte is in,
  // the pass ends, whoever brought it. False once the pass is over.
  bool spawn(schedule::Pass& pass, std::function<void()> work);
  // Starts range worker number of pass, a connection to source; with first,
  // its connection opens while the probe waits and its first lease is the
  // one dealt to it.
  bool spawnWorker(schedule::Pass& pass, int number, schedule::FirstLeases* first = nullptr,
                   int source = 0);
  // The pass may grow (see MaxConnections).
  bool grows() const { return ceiling_ > width(); }

  // The probe and the decision of the run (probe.cpp).
  //
  // The probe's thread: the plain GET, whose head decides the run (handed
  // to the run loop through decided, and to the connections opened
  // meanwhile through first), then, once its body stops, the loop of a
  // range worker on the same connection.
  void probe(schedule::Pass& pass, std::promise<core::Error>& decided,
             schedule::FirstLeases& first);
  // Decides the run from the probe's accepted head, on the probe's thread
  // before the hand-over: the version, the output, the table. stop ends a
  // wait for the output's reader.
  core::Error settle(const http::ResponseHead& head, const std::string& effectiveUrl,
                     std::stop_token stop);
  // Offers the first leases of the connections opened while the probe
  // waited, on the probe's thread once settle has decided the run.
  void deal(schedule::FirstLeases& first, schedule::FirstLeases::Offer offer);
  // A table for the version: the plan's segments (those an earlier run left
  // on disk restored), or for an output written in order one segment
  // claimed in pieces within its window.
  std::unique_ptr<schedule::SegmentTable> planTable(const Version& version, bool cut, Fetch& fetch);
  // Digests of the whole file an answer gave: checked when the cap lets the
  // whole file come (each one left out says why at debug level).
  void expectWhole(const std::vector<http::ExpectedDigest>& digests, const Version& version);

  // The range worker, the stream and the reaction to every answer
  // (range_worker.cpp).
  //
  // A range worker claims, fetches and gives back leases until nothing is
  // left to claim; a connection that stalls is replaced by a new transfer.
  // With first, its connection opened while the probe waited, and its first
  // lease is the one dealt to it. A lease whose answer's digest of its
  // range does not match is asked for once more.
  void down(worker& w, schedule::FirstLeases* first = nullptr);
  // Names the lease of w's next request in ranged and request: again, or a
  // claim (a split weighs how long the request will wait for its first
  // byte). False when nothing is left to claim.
  bool claim(worker& w, RangedRequest& ranged, transfer::Transfer::Request& request,
             const std::optional<schedule::SegmentTable::Lease>& again);
  // Begins ranged on lease of the current fetch, named in request.
  void beginLease(RangedRequest& ranged, schedule::SegmentTable::Lease lease,
                  transfer::Transfer::Request& request, int source = 0);
  // The mirrors' checks (source_check.h), each on a thread of pass that
  // goes on as a range worker of its mirror when the mirror serves the file.
  void startMirrors(schedule::Pass& pass);
  void checkMirror(schedule::Pass& pass, int source);
  // Why source failed for good, after a request of it came to r, a head of
  // status and verdict; nothing when it did not (a failure to retry, a busy
  // server, a refusal that may pass and has not come three times in a row).
  std::optional<std::string> sourceFailure(int source, const transfer::Transfer::Result& r,
                                           long status, const http::Verdict& verdict);
  // The probe failed: with mirrors, the next probe asks the next source, and
  // one whose answer said it has no such file is dropped.
  void probeFailed();
  // What w does after its request r of ranged; firstTry: the lease was not
  // being asked for again; cut: the growth rule stopped it.
  workerStep afterRequest(worker& w, RangedRequest& ranged, const transfer::Transfer::Result& r,
                          bool firstTry, bool cut);
  // What the growth rule hears of a request that reacted what: the
  // server's refusal of the connection, if it was one.
  std::optional<std::string> refusal(const worker& w, const RangedRequest& ranged,
                                     const transfer::Transfer::Result& r, reaction what) const;
  // The server's refusal of w's connection itself, whatever the reaction: a
  // connection refused or reset before a head, or a 403 to a connection
  // past the plan's.
  std::optional<std::string> refusedConnection(const worker& w, const RangedRequest& ranged,
                                               const transfer::Transfer::Result& r) const;
  // Logs a stall of line's connection: the bytes it held, now written, and
  // the rest of its range, which is left to the others.
  void logStall(const schedule::StallWatch::Line& line, std::int64_t held,
                std::optional<http::ByteSpan> rest);
  // One sequential request from the first missing byte (no length, or a
  // server that ignores ranges).
  void stream(schedule::Pass& pass);
  // The one reaction to what a request came to, for every kind of request:
  // logs what the run should hear of it and records in pass what the run
  // must act on. wait is the pause a busy server asked of this worker.
  reaction react(schedule::Pass& pass, const transfer::Transfer::Result& result,
                 const http::Verdict& verdict, const output::BodySink& sink, bool moved,
                 std::chrono::seconds& wait);
  // A body of unknown length that ended (or reached the cap) gives the
  // length.
  void learnLength(const transfer::Transfer::Result& result, const output::BodySink& sink);

  void setPhase(Phase next);
  Fetch* current() const { return fetches_.Current(); }
  // The connections of a ranged pass: -t, capped by the processors.
  int width() const;

  const std::int32_t pts_;
  const std::int64_t max_;
  const int processors_;
  transfer::TransferFactory transfers_;
  // The file's sources: -u's (asked through transfers_) and the mirrors.
  Sources sources_;
  // The source the next probe asks: -u's, or, once its probe failed with
  // mirrors to try, the next source not dropped. The run loop only.
  int probeSource_ = 0;
  // The mirrors have been checked against the first accepted answer.
  bool mirrorsStarted_ = false;
  // The probe's answer refused with a status that says the source does not
  // have the file (a 4xx): why. Written by the probe's thread before the
  // hand-over, read by the run loop after it.
  std::string probeRefused_;
  // The log has said that only the sources' lengths could be compared.
  std::atomic<bool> lengthOnlySaid_{false};
  std::atomic<std::int64_t> len_{0};
  output::Output output_;
  fetches fetches_;
  report::AnswerLog answers_;
  Phase phase_ = Phase::kProbing;
  schedule::Pass::Outcome last_;
  // Stops every pass at once, this one and all later ones.
  std::stop_source stop_;
  std::optional<http::ExpectedDigest> checksum_;
  std::int64_t cap_ = 0;
  // The log has said that the version's ETag cannot be sent (see settle).
  bool opaqueTagSaid_ = false;
  bool countAttempts_ = false;  // set before the first pass, read by its workers
  // The most connections a pass may grow to (see MaxConnections): lowered
  // for the rest of the run when a server refuses more. The run loop only.
  int ceiling_ = 0;
  // The growth of the pass under way; set by the run loop before the
  // pass's threads start and cleared after they are joined.
  Growth* growth_ = nullptr;
  // Workers alive, and the most at once; relaxed, counts on their own.
  std::atomic<int> live_{0};
  std::atomic<int> most_{0};
};

}  // namespace quayc
