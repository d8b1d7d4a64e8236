#include "cmd/quayc/client_downloader.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <thread>

#include "cmd/quayc/answer_rules.h"
#include "cmd/quayc/curl_transfer.h"
#include "cmd/quayc/http_client.h"
#include "cmd/quayc/lease_writer.h"
#include "cmd/quayc/output_file.h"
#include "cmd/quayc/output_name.h"
#include "cmd/quayc/safe_text.h"
#include "util/scribe/scribe.h"
#include "util/units/size.h"

namespace quayc {

namespace {

constexpr scribe::Level kLevelError = 2;
constexpr scribe::Level kLevelWarn = 3;
constexpr scribe::Level kLevelInfo = 4;

// How often a running download saves its state file: a killed run fetches
// again at most what came in since, so a quarter of a second keeps that small
// on any link; a save is a sync of data the kernel writes back anyway and a
// rename of a small file, which costs nothing the benchmark can see.
constexpr std::chrono::milliseconds kSaveEvery{250};

// Files up to this size come through the probe's connection alone: opening
// another takes at least a round trip (more with TLS) while the probe's
// answer is already arriving.
constexpr std::int64_t kSingleStreamMax = 1 << 20;

// Answers to ranged requests that contradict what was asked or each other
// (see Verdict::Kind::kDisagree, and changes of version) that a run takes
// before it stops using ranges: the first may be a real change on the
// server, a second says the server's ranges cannot be trusted.
constexpr int kMaxDisagreements = 2;

// The decoded path of a URL, through libcurl's own URL parser so it agrees
// with what was requested.
std::string urlPath(const std::string& url) {
  std::string path;
  CURLU* u = curl_url();
  if (u == nullptr) return path;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* raw = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &raw, 0) == CURLUE_OK && raw != nullptr) {
      path = DecodePath(raw);
      curl_free(raw);
    }
  }
  curl_url_cleanup(u);
  return path;
}

// Sleeps for d, or until stop is requested.
// Waits d, or less when stop is requested; true when the whole time passed.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [&stop] { return stop.stop_requested(); });
}

void logWriteError(const core::Error& err) {
  scribe::DefaultLogger()->Logf(kLevelError, "write to file error %s",
                                EscapeMessage(err.Message()));
}

}  // namespace

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

std::string NullDevice() { return "/dev/null"; }

std::string ProgressText(std::int64_t total, std::int64_t len, std::int64_t rate) {
  double percent = len > 0 ? static_cast<double>(total) / static_cast<double>(len) * 100 : 0.0;
  return fmt::sprintf("downloaded[%s/%s, %.2f%%, %s/s]", units::FormatFileSize(total),
                      units::FormatFileSize(len), percent, units::FormatFileSize(rate));
}

// A body read in byte order from offset on: the probe's whole-file answer,
// or a stream. It takes, one after another, the leases of the segments it
// walks through, skips bytes already on disk, and stops at the first segment
// another worker holds (its bytes are that worker's) or at the end.
class Downloader::sequentialBody : public Transfer::Handler {
 public:
  // skipDone: read through bytes already on disk instead of stopping there.
  sequentialBody(Downloader& d, LeaseWriter& writer, bool skipDone)
      : d_(d), w_(writer), skipDone_(skipDone) {}

  bool OnBody(std::string_view data) override {
    // Not a byte past the end the answer names: what follows it cannot be
    // told apart from bytes of another range or version.
    if (end_ >= 0 && static_cast<std::int64_t>(data.size()) > end_ - offset_) {
      data = data.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(end_ - offset_, 0)));
      overran_ = true;
    }
    if (!take(data)) return false;
    return !overran_;
  }

  // Ends the lease still held, writing what is gathered.
  void Finish() {
    if (core::Error err = w_.Finish(); err && !writeFailed_) {
      d_.setFatal(err);
      logWriteError(err);
    }
  }

  std::int64_t Offset() const { return offset_; }
  // The body went past the last byte asked for (the cap of an unknown length).
  bool AtEnd() const { return atEnd_; }
  // The body ran past the end its head named.
  bool Overran() const { return overran_; }

 protected:
  bool take(std::string_view data) {
    while (!data.empty()) {
      if (!w_.Holding()) {
        auto lease = d_.table()->ClaimAt(offset_);
        if (lease && !skipDone_ && lease->From != offset_) {
          // Bytes from here on are on disk already: reading them again
          // would only cost time. Only a stream, which has no other way to
          // reach the bytes after them, reads through.
          d_.table()->Release(lease->Segment);
          lease.reset();
        }
        if (!lease) {
          // The rest is another worker's, or past the end of what is asked.
          atEnd_ = offset_ >= d_.table()->Extent();
          return false;
        }
        w_.Begin(*d_.table(), *lease, d_.Length() >= 0);
      }
      if (offset_ < w_.Position()) {  // already on disk
        auto skip = static_cast<std::size_t>(std::min<std::int64_t>(
            w_.Position() - offset_, static_cast<std::int64_t>(data.size())));
        data.remove_prefix(skip);
        offset_ += static_cast<std::int64_t>(skip);
        continue;
      }
      LeaseWriter::PutResult r = w_.Put(data);
      offset_ += static_cast<std::int64_t>(r.Taken);
      data.remove_prefix(r.Taken);
      if (r.Err) {
        writeFailed_ = true;
        d_.setFatal(r.Err);
        logWriteError(r.Err);
        return false;
      }
      if (r.Ended) {
        if (core::Error err = w_.Finish()) {
          writeFailed_ = true;
          d_.setFatal(err);
          logWriteError(err);
          return false;
        }
      }
    }
    return true;
  }

  Downloader& d_;
  LeaseWriter& w_;
  std::int64_t offset_ = 0;
  // The exclusive end of what the answer says it holds; -1 when unsaid.
  std::int64_t end_ = -1;
  const bool skipDone_;
  bool atEnd_ = false;
  bool writeFailed_ = false;
  bool overran_ = false;
};

// The probe's plain GET: its head decides the run (length, name, output,
// table) and is handed to the run loop through a promise; a 200's body is
// the file from byte 0 and fills the segments no other worker holds.
class Downloader::probeBody : public sequentialBody {
 public:
  probeBody(Downloader& d, LeaseWriter& w, Transfer& t, std::promise<core::Error>& decided)
      : sequentialBody(d, w, false), t_(t), decided_(decided) {}

  bool OnHead(const ResponseHead& head) override {
    Verdict v = CheckProbeAnswer(head);
    if (v.kind != Verdict::Kind::kAccept) {
      d_.retryAfter_ = v.RetryAfter;
      decide(v.Reason);
      return false;
    }
    if (core::Error err = d_.probe(head, t_.EffectiveUrl())) {
      decide(err);
      return false;
    }
    // Take the first segment before the other workers start, so they begin
    // with the segments after it.
    // A resumed run whose first bytes are on disk already does not read
    // them again: the probe's body is dropped and its thread claims work
    // like any other worker.
    bool useBody = false;
    if (head.Status() == 200) {
      if (auto lease = d_.table()->ClaimAt(0)) {
        if (lease->From == 0) {
          w_.Begin(*d_.table(), *lease, d_.Length() >= 0);
          useBody = true;
        } else {
          d_.table()->Release(lease->Segment);
        }
      }
    }
    decide({});
    return useBody;
  }

  // Settles the hand-over if the head never came.
  void Fail(core::Error err) { decide(err ? err : core::Error::New("no answer")); }
  bool Decided() const { return decidedOnce_; }
  bool Succeeded() const { return succeeded_; }

 private:
  void decide(core::Error err) {
    if (decidedOnce_) return;
    decidedOnce_ = true;
    succeeded_ = !err;
    decided_.set_value(std::move(err));
  }

  Transfer& t_;
  std::promise<core::Error>& decided_;
  bool decidedOnce_ = false;
  bool succeeded_ = false;
};

// The answer to one lease's ranged request.
class Downloader::rangedBody : public Transfer::Handler {
 public:
  rangedBody(Downloader& d, LeaseWriter& w, std::int64_t from) : d_(d), w_(w), from_(from) {}

  bool OnHead(const ResponseHead& head) override {
    verdict_ = CheckRangedAnswer(head, from_, d_.declared_, d_.known_);
    return verdict_.kind == Verdict::Kind::kAccept;
  }

  bool OnBody(std::string_view data) override {
    // Not a byte past the end the answer names: a body longer than its
    // range is broken, and what follows the range cannot be placed.
    const std::int64_t room = verdict_.End - w_.Position();
    const bool over = static_cast<std::int64_t>(data.size()) > room;
    if (over) data = data.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
    LeaseWriter::PutResult r = w_.Put(data);
    if (r.Err) {
      writeFailed_ = true;
      d_.setFatal(r.Err);
      logWriteError(r.Err);
      return false;
    }
    // Bytes past the lease's end belong to another lease (or to no one):
    // end the transfer rather than read them.
    if (r.Ended) return false;
    overran_ = over;
    return !over;
  }

  const Verdict& verdict() const { return verdict_; }
  bool WriteFailed() const { return writeFailed_; }
  // The body ran past the end of the range its head named.
  bool Overran() const { return overran_; }

 private:
  Downloader& d_;
  LeaseWriter& w_;
  std::int64_t from_;
  Verdict verdict_;
  bool writeFailed_ = false;
  bool overran_ = false;
};

Downloader::Downloader(std::string url, std::string file, std::int32_t pts, std::int64_t max,
                       int processors)
    : Url(std::move(url)), File(std::move(file)), pts_(pts), max_(max), processors_(processors) {}

Downloader::~Downloader() = default;

std::vector<Range> Downloader::getRange(std::int64_t length) const {
  std::int64_t n = pts_ > 0 ? std::min<std::int64_t>(pts_, processors_) : processors_;
  std::int64_t step = length / n;
  std::vector<Range> plan;
  std::int64_t start = 0;
  for (;;) {
    std::int64_t end = start + step;
    if (end >= length) break;
    plan.push_back({start, end});
    start = end + 1;
  }
  plan.push_back({start, length - 1});
  return plan;
}

core::Error Downloader::probe(const ResponseHead& head, const std::string& effectiveUrl) {
  std::int64_t length = DeclaredLength(head).value_or(-1);
  declared_ = length;
  const bool serverNamed = File.empty();
  if (serverNamed) {
    const auto cd = head.Field("content-disposition");
    NameChoice choice = ChooseOutputName(NameFromPath(urlPath(effectiveUrl)), cd);
    if (!choice.Refused.empty()) {
      scribe::DefaultLogger()->Logf(kLevelWarn, "%s, so the name is taken from the URL",
                                    choice.Refused);
    }
    if (choice.Err) {
      setFatal(choice.Err);
      return choice.Err;
    }
    File = choice.Name;
  }
  if (max_ > 0 && length >= max_) length = max_;
  // A later pass that starts a changed file over keeps the file open.
  if (!fh_.IsOpen()) {
    if (core::Error err = openOutput(serverNamed)) {
      setFatal(err);
      return err;
    }
  }
  // A disk that is too small fails the run before any transfer. Storage is
  // not reserved here but by the writers, in steps as the bytes arrive (which
  // still takes most block allocation off the write path, where parallel
  // writers of one file otherwise queue on its lock): a server that declares
  // a length and sends less leaves no reservation behind.
  if (core::Error err = fh_.CheckRoom(length, StateFileRoom(File))) {
    setFatal(err);
    return err;
  }
  known_ = IdentityOf(head);
  // An unknown length is one open segment, bounded only by the cap.
  std::vector<Range> plan =
      length >= 0 ? getRange(length)
                  : std::vector<Range>{Range{0, max_ > 0 ? max_ - 1 : SegmentTable::kOpenEnd}};
  loadState(plan, length, known_);
  len_.store(length, std::memory_order_release);
  probed_ = true;
  return {};
}

core::Error Downloader::openOutput(bool serverNamed) {
  OpenedOutput out = serverNamed ? CreateServerOutput(".", File) : OpenUserOutput(File);
  if (out.Err) return out.Err;
  if (out.Name != File) {
    scribe::DefaultLogger()->Logf(kLevelWarn, "%s exists, saving to %s", QuoteRemote(out.Existing),
                                  QuoteRemote(out.Name));
  }
  File = out.Name;
  fh_ = std::move(out.File);
  return {};
}

bool Downloader::streaming() const {
  return len_.load(std::memory_order_relaxed) < 0 || rangeIgnored_.load(std::memory_order_relaxed);
}

void Downloader::logRequestError(const core::Error& err) {
  requestErrors_.Log(kLevelError, fmt::sprintf("request %s error %s", RedactUrl(Url),
                                               EscapeMessage(err.Message())));
}

bool Downloader::disagreed() {
  if (disagreements_.fetch_add(1, std::memory_order_acq_rel) + 1 != kMaxDisagreements) {
    return wholeFile_.load(std::memory_order_acquire);
  }
  scribe::DefaultLogger()->Logf(kLevelWarn, "%s",
                                "the server's answers to ranged requests do not agree; fetching "
                                "the whole file through one connection from byte 0");
  wholeFile_.store(true, std::memory_order_release);
  passStop_.request_stop();
  return true;
}

void Downloader::probeWorker(std::stop_token stop, Transfer& transfer,
                             std::promise<core::Error>& decided) {
  LeaseWriter writer(fh_, writeTurn_);
  {
    probeBody body(*this, writer, transfer, decided);
    Transfer::Result r = transfer.Get({}, body, stop);
    body.Finish();
    if (!body.Decided()) {
      body.Fail(r.Err);
      return;
    }
    if (!body.Succeeded()) return;
    if (streaming()) {
      // An unknown length is known once its stream has ended: the body
      // ended here, or the cap was reached.
      if (r.HeadTaken && (r.Code == CURLE_OK || body.AtEnd()) &&
          len_.load(std::memory_order_relaxed) < 0) {
        table()->SetLength(body.Offset());
        len_.store(body.Offset(), std::memory_order_release);
      }
      return;
    }
  }
  // The probe's body stopped where another worker's segment begins (or
  // broke): from here on this thread is a range worker like the others.
  rangeWorker(stop, transfer, writer);
}

void Downloader::rangeWorker(std::stop_token stop, Transfer& transfer, LeaseWriter& writer) {
  SegmentTable& t = *table();
  for (;;) {
    std::optional<SegmentTable::Lease> lease = t.AwaitClaim(stop, writer.Rate());
    if (!lease) return;
    std::chrono::seconds wait{0};
    switch (fetchLease(stop, transfer, writer, *lease, wait)) {
      case fetchOutcome::kMoved:
        // The last bytes are in. A worker whose lease a split has ended may
        // still be waiting for its next byte before it can tell (a slow
        // connection, or a server that sends in bursts): the pass does not
        // wait for it.
        if (t.Complete()) {
          passStop_.request_stop();
          return;
        }
        continue;
      case fetchOutcome::kBusy: sleepFor(stop, wait); continue;
      // A request that moved nothing is not retried in this pass: the next
      // pass comes after the run loop's pause, so a failing server is not
      // asked again and again.
      case fetchOutcome::kNothing:
      case fetchOutcome::kStop: return;
    }
  }
}

Downloader::fetchOutcome Downloader::fetchLease(std::stop_token stop, Transfer& transfer,
                                                LeaseWriter& writer, SegmentTable::Lease lease,
                                                std::chrono::seconds& wait) {
  SegmentTable& t = *table();
  writer.Begin(t, lease, Length() >= 0);
  // The request names the lease's end as it stands; a split may move it
  // down later, and the writer stops there.
  const std::int64_t end = t.EndOf(lease.Segment);
  const std::string range = fmt::format("{}-{}", lease.From, end - 1);
  rangedBody body(*this, writer, lease.From);
  Transfer::Result r = transfer.Get({range, known_.IfRange()}, body, stop);
  const bool moved = writer.Taken() > 0;
  fetchOutcome outcome = fetchOutcome::kNothing;
  const Verdict& v = body.verdict();
  if (stop.stop_requested() || body.WriteFailed()) {
    outcome = fetchOutcome::kStop;
  } else if (!r.HeadSeen) {
    logRequestError(r.Err ? r.Err : core::Error::New("no answer"));
  } else if (v.kind == Verdict::Kind::kAccept) {
    // A transfer that broke after an accepted head keeps what it wrote; the
    // rest is claimed again from its first missing byte.
    if (moved) outcome = fetchOutcome::kMoved;
    if (body.Overran()) {
      logRequestError(core::Errorf("answer runs past the end of its range at byte {}", v.End));
      if (disagreed()) outcome = fetchOutcome::kStop;
    }
  } else if (v.kind == Verdict::Kind::kChanged) {
    fileChanged(v.Reason);
    outcome = fetchOutcome::kStop;
  } else {
    logRequestError(v.Reason);
    if (v.kind == Verdict::Kind::kBusy) {
      // Never sooner than the run loop would ask again: a Retry-After of 0,
      // or a date in the past, must not turn the workers into a storm.
      wait = std::max(kRetryPause, v.RetryAfter.value_or(std::chrono::seconds(0)));
      outcome = fetchOutcome::kBusy;
    } else if (v.kind == Verdict::Kind::kRangeIgnored) {
      rangeIgnored_.store(true, std::memory_order_relaxed);
    } else if (v.kind == Verdict::Kind::kDisagree) {
      disagreed();
    }
  }
  // A request that moved nothing leaves its segment resting until the next
  // pass (a busy server's segment stays free: this worker waits, others may
  // go on).
  if (core::Error err = writer.Finish(outcome == fetchOutcome::kNothing);
      err && !body.WriteFailed()) {
    setFatal(err);
    logWriteError(err);
    outcome = fetchOutcome::kStop;
  }
  return outcome;
}

void Downloader::stream(std::stop_token stop) {
  SegmentTable& t = *table();
  std::optional<std::int64_t> from = t.FirstMissing();
  if (!from) return;
  const std::int64_t length = len_.load(std::memory_order_relaxed);
  // From the first missing byte; a stream that starts at byte 0 asks for the
  // whole file, open-ended while the length is unknown.
  std::string range;
  if (*from > 0)
    range = length >= 0 ? fmt::format("{}-{}", *from, length - 1) : fmt::format("{}-", *from);

  class streamBody : public sequentialBody {
   public:
    streamBody(Downloader& d, LeaseWriter& w, std::int64_t from)
        : sequentialBody(d, w, true), from_(from) {}
    bool OnHead(const ResponseHead& head) override {
      verdict_ = CheckStreamAnswer(head, from_, d_.declared_, d_.known_);
      offset_ = verdict_.Offset;
      end_ = verdict_.End;
      return verdict_.kind == Verdict::Kind::kAccept;
    }
    Verdict verdict_;
    std::int64_t from_;
  };

  CurlTransfer transfer(Url, share_);
  LeaseWriter writer(fh_, writeTurn_);
  streamBody body(*this, writer, *from);
  Transfer::Result r = transfer.Get({range, {}}, body, stop);
  body.Finish();
  if (stop.stop_requested()) return;
  if (!r.HeadSeen) {
    logRequestError(r.Err ? r.Err : core::Error::New("no answer"));
    return;
  }
  if (!r.HeadTaken) {
    switch (body.verdict_.kind) {
      case Verdict::Kind::kChanged: fileChanged(body.verdict_.Reason); return;
      case Verdict::Kind::kBusy: retryAfter_ = body.verdict_.RetryAfter; break;
      case Verdict::Kind::kDisagree: disagreed(); break;
      default: break;
    }
    logRequestError(body.verdict_.Reason);
    return;
  }
  if (body.Overran()) {
    logRequestError(
        core::Errorf("answer runs past the end of its range at byte {}", body.verdict_.End));
    disagreed();
    return;
  }
  if ((r.Code == CURLE_OK || body.AtEnd()) && length < 0) {
    t.SetLength(body.Offset());
    len_.store(body.Offset(), std::memory_order_release);
  }
}

core::Error Downloader::Down() {
  switched_ = false;
  retryAfter_.reset();
  {
    std::lock_guard lock(passMu_);
    passStop_ = std::stop_source();
    if (stopped_.load(std::memory_order_relaxed)) return {};
  }
  const bool wholeFile = wholeFile_.load(std::memory_order_acquire);
  // Nothing an earlier answer left can be tied to the next one once ranges
  // are given up: each pass fetches the whole file again.
  if (changed_.exchange(false, std::memory_order_acq_rel) || (wholeFile && probed_ && !Complete()))
    restart();
  if (SegmentTable* t = table()) t->NewPass();
  const bool wasStreaming = probed_ && streaming();
  std::promise<core::Error> decided;
  // Every thread of the pass; they are joined before Down returns, on every
  // way out, because the vector is destroyed first.
  std::vector<std::jthread> threads;
  // Each thread's own stop is tied to the pass's at once, so a stop reaches
  // the probe while the run loop still waits for its head. Destroyed before
  // the threads.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> ties;
  auto spawn = [&](std::function<void(std::stop_token)> work) {
    threads.emplace_back([this, work = std::move(work)](std::stop_token stop) {
      work(stop);
      // The pass ends once the last byte is in, whoever brought it: a worker
      // that waits out a Retry-After is not waited for.
      if (Complete()) passStop_.request_stop();
    });
    ties.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        passStop_.get_token(),
        [source = threads.back().get_stop_source()]() mutable { source.request_stop(); }));
  };
  if (!probed_) {
    // libcurl would guess a scheme for "example.com/f"; only an explicit
    // http:// or https:// URL is taken.
    if (core::Error err = CheckScheme(Url)) return err;
    std::future<core::Error> head = decided.get_future();
    spawn([this, &decided](std::stop_token stop) {
      CurlTransfer transfer(Url, share_);
      probeWorker(stop, transfer, decided);
    });
    // The probe's thread settles the promise once its head is decided (or
    // its transfer ended without one) and, on success, goes on with the body.
    if (core::Error err = head.get()) return err;
  }

  const bool probeRunning = !threads.empty();
  if (streaming()) {
    if (!probeRunning) spawn([this](std::stop_token stop) { stream(stop); });
  } else {
    const std::int64_t length = len_.load(std::memory_order_relaxed);
    const auto n = static_cast<std::ptrdiff_t>(getRange(length).size());
    std::ptrdiff_t more = probeRunning ? (length <= kSingleStreamMax || wholeFile ? 0 : n - 1) : n;
    for (std::ptrdiff_t i = 0; i < more; ++i) {
      spawn([this](std::stop_token stop) {
        CurlTransfer transfer(Url, share_);
        LeaseWriter writer(fh_, writeTurn_);
        rangeWorker(stop, transfer, writer);
      });
    }
  }
  {
    // Progress is saved while the pass runs, and once more when it ends.
    std::jthread saver([this](std::stop_token stop) { saveEvery(stop); });
    for (std::jthread& t : threads) t.join();
  }
  // A download that is complete needs no state: End removes it.
  if (!Complete()) saveState();
  switched_ = !wasStreaming && rangeIgnored_.load(std::memory_order_relaxed);
  return {};
}

void Downloader::End() {
  requestErrors_.Flush();
  std::lock_guard lock(stateMu_);
  if (!fh_.IsOpen()) return;
  if (Complete()) {
    // Whether a state file was kept (as loadState decides), even if a failed
    // save has since stopped the saving and left the last one behind.
    const bool kept = fh_.IsRegular() && declared_ >= 0;
    (void)fh_.Sync();
    (void)fh_.Close();
    // The file is whole and on disk: nothing is left to continue.
    if (kept) (void)ResumeState::Remove(StatePath(File));
    return;
  }
  saveStateLocked();
  (void)fh_.Sync();
  (void)fh_.Close();
}

void Downloader::Stop() {
  std::lock_guard lock(passMu_);
  stopped_.store(true, std::memory_order_release);
  passStop_.request_stop();
}

bool Downloader::StateKept() const {
  std::lock_guard lock(stateMu_);
  return !statePath_.empty();
}

void Downloader::fileChanged(const core::Error& reason) {
  // Every worker of the pass may see it; the log says it once.
  if (!changed_.exchange(true, std::memory_order_acq_rel)) {
    logRequestError(reason);
    // A server whose answers keep changing is not asked for ranges again.
    if (!disagreed()) {
      scribe::DefaultLogger()->Logf(kLevelInfo, "%s", "starting the file over from byte 0");
    }
  }
  passStop_.request_stop();
}

void Downloader::restart() {
  std::lock_guard lock(stateMu_);
  if (tableOwner_) retired_.push_back(std::move(tableOwner_));
  table_.store(nullptr, std::memory_order_release);
  len_.store(0, std::memory_order_release);
  resumed_.store(0, std::memory_order_release);
  declared_ = -1;
  known_ = {};
  rangeIgnored_.store(false, std::memory_order_relaxed);
  probed_ = false;
  restarting_ = true;
}

void Downloader::loadState(const std::vector<Range>& plan, std::int64_t length,
                           const Identity& now) {
  std::unique_ptr<SegmentTable> table;
  std::lock_guard lock(stateMu_);
  // A state is kept for a regular file of a declared length only: nothing
  // else can be continued.
  const bool regular = fh_.IsRegular() && declared_ >= 0;
  if (regular && !restarting_) {
    LoadedState loaded =
        ResumeState::Load(File, Url, declared_, max_, Validators{now.ETag, now.LastModified});
    if (loaded.State && !loaded.State->Written.empty()) {
      table = SegmentTable::Restore(
          ResumeSegments(plan, MergeCloseHoles(loaded.State->Written, length)));
      resumed_.store(table->Total(), std::memory_order_release);
      scribe::DefaultLogger()->Logf(kLevelInfo, "resuming: %s already on disk",
                                    units::FormatFileSize(table->Total()));
      if (loaded.IdentityUnchecked) {
        scribe::DefaultLogger()->Logf(
            kLevelWarn, "%s",
            "the server sends no ETag or Last-Modified: the file's identity cannot be checked");
      }
    } else if (loaded.Why == LoadedState::Ignored::kChanged) {
      scribe::DefaultLogger()->Logf(kLevelInfo, "%s",
                                    "file changed on the server since the last run; starting the "
                                    "file over from byte 0");
      restarting_ = true;
    } else if (loaded.Err) {
      scribe::DefaultLogger()->Logf(kLevelWarn, "%s", EscapeMessage(loaded.Err.Message()));
    }
  }
  if (restarting_) {
    // Nothing of the old version may outlive the new one: what the new
    // version does not overwrite is cut off. Of a new version of unknown
    // length nothing is known yet: the stream writes what it has.
    (void)fh_.TruncateAbove(std::max<std::int64_t>(length, 0));
    restarting_ = false;
  }
  if (!table) table = std::make_unique<SegmentTable>(plan);
  tableOwner_ = std::move(table);
  table_.store(tableOwner_.get(), std::memory_order_release);
  if (regular) {
    statePath_ = StatePath(File);
    state_ = ResumeState::New(Url, declared_, max_, now.ETag, now.LastModified);
  }
}

void Downloader::saveState() {
  std::lock_guard lock(stateMu_);
  saveStateLocked();
}

void Downloader::saveStateLocked() {
  SegmentTable* t = table();
  if (statePath_.empty() || t == nullptr || !fh_.IsOpen()) return;
  // The snapshot first, then the data it names to stable storage, then the
  // state: a state file never claims a byte that is not on disk.
  state_.Written = t->WrittenSpans();
  core::Error err = fh_.Sync();
  if (!err) err = ResumeState::Save(statePath_, state_);
  if (err) {
    scribe::DefaultLogger()->Logf(kLevelWarn,
                                  "cannot keep the state file, the download goes on without it: %s",
                                  EscapeControls(err.Message()));
    statePath_.clear();
  }
}

void Downloader::saveEvery(std::stop_token stop) {
  while (sleepFor(stop, kSaveEvery)) saveState();
}

void Downloader::setFatal(core::Error err) {
  {
    std::lock_guard lock(fatalMu_);
    if (!fatal_) fatal_ = std::move(err);
  }
  passStop_.request_stop();
}

std::int64_t Downloader::Total() const {
  SegmentTable* t = table();
  return t != nullptr ? t->Total() : 0;
}

bool Downloader::Complete() const {
  SegmentTable* t = table();
  return t != nullptr && Length() >= 0 && t->Complete();
}

void Downloader::UpdateRate(std::stop_token stop, Ticker::Source clock) {
  Ticker ticker(std::chrono::seconds(1), std::move(clock));
  std::int64_t previous = 0;
  while (ticker.Wait(stop)) {
    std::int64_t total = Total();
    scribe::DefaultLogger()->Logf(kLevelInfo, "%s",
                                  ProgressText(total, Length(), total - previous));
    previous = total;
  }
}

}  // namespace quayc
