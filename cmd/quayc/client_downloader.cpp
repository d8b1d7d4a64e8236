#include "cmd/quayc/client_downloader.h"

#include <algorithm>
#include <utility>

#include "cmd/quayc/periodic_worker.h"
#include "cmd/quayc/program.h"
#include "cmd/quayc/report/progress_text.h"
#include "cmd/quayc/report/report_columns.h"
#include "cmd/quayc/transfer/curl_transfer.h"
#include "cmd/quayc/transfer/http_client.h"
#include "util/scribe/scribe.h"

namespace quayc {

const core::Error ErrNoSource = core::Error::New("no source of the file is left to ask");

namespace {

using scribe::kLevelDebug;
using scribe::kLevelError;
using scribe::kLevelInfo;

// How often a running download saves its state file: a killed run fetches
// again at most what came in since, so a quarter of a second keeps that small
// on any link; a save is a sync of data the kernel writes back anyway and a
// rename of a small file, and none is made when nothing moved.
constexpr std::chrono::milliseconds kSaveEvery{250};

const char* phaseName(Downloader::Phase p) {
  switch (p) {
    case Downloader::Phase::kProbing: return "probing";
    case Downloader::Phase::kRanged: return "ranged";
    case Downloader::Phase::kStreaming: return "streaming";
    case Downloader::Phase::kRestarting: return "restarting";
    case Downloader::Phase::kDone: return "done";
    case Downloader::Phase::kFailed: return "failed";
  }
  return "?";
}

}  // namespace

void Downloader::fetches::Publish(std::unique_ptr<Fetch> f) {
  current_.store(f.get(), std::memory_order_release);
  shown_.store(f.get(), std::memory_order_release);
  all_.push_back(std::move(f));
}

Downloader::worker::worker(Downloader& dl, schedule::Pass& p, int number, int from)
    : d(dl),
      sources(dl.sources_),
      source(from),
      pass(p),
      transfer(dl.sources_.Connect(from)),
      writer(dl.output_, p.Token()),
      line(p.Stalls(), number) {
  sources.Join(source);
  if (d.growth_ != nullptr) {
    seat.emplace(*d.growth_, number);
    seat->Asks(source);
  }
  const int now = d.live_.fetch_add(1, std::memory_order_relaxed) + 1;
  int most = d.most_.load(std::memory_order_relaxed);
  while (now > most && !d.most_.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
  }
}

Downloader::worker::~worker() {
  if (source >= 0) sources.Leave(source, line.Number());
  d.live_.fetch_sub(1, std::memory_order_relaxed);
}

Downloader::Downloader(std::string url, std::string file, std::int32_t pts, std::int64_t max,
                       int processors, transfer::TransferFactory transfers)
    : Url(std::move(url)),
      File(std::move(file)),
      pts_(pts),
      max_(max),
      processors_(processors),
      transfers_(transfers ? std::move(transfers)
                           : transfer::CurlTransfers(Url, {.UserAgent = kUserAgent})),
      sources_(Url, transfers_),
      output_(kWindowPerConnection * width()),
      answers_(Url) {
  // A file written in order that takes no more ends the run: no retry can
  // bring back a reader.
  output_.OnBroken([this] { Stop(); });
}

Downloader::~Downloader() = default;

int Downloader::width() const { return pts_ > 0 ? std::min(pts_, processors_) : processors_; }

std::vector<http::Range> Downloader::getRange(std::int64_t length) const {
  const std::int64_t n = width();
  std::int64_t step = length / n;
  std::vector<http::Range> plan;
  std::int64_t start = 0;
  // Another range fits while start + step < length, asked without the sum:
  // near the largest length it would overflow, and the plan never end.
  while (step < length - start) {
    const std::int64_t end = start + step;
    plan.push_back({start, end});
    start = end + 1;
  }
  plan.push_back({start, length - 1});
  return plan;
}

void Downloader::setPhase(Phase next) {
  if (next == phase_) return;
  scribe::DefaultLogger()->Logf(kLevelDebug, "phase %s -> %s", phaseName(phase_), phaseName(next));
  phase_ = next;
}

core::Error Downloader::Down() {
  if (stop_.stop_requested()) return {};
  beginPass();
  // Declared before the pass, so it outlives the pass's threads.
  std::promise<core::Error> decided;
  // Declared before the pass, whose threads take from it: gone after them.
  schedule::FirstLeases first;
  // Declared before the pass too: its workers hold seats in it.
  std::optional<Growth> growth;
  if (grows()) growth.emplace(width(), ceiling_);
  growth_ = growth ? &*growth : nullptr;
  struct clear {
    Growth*& growth;
    ~clear() { growth = nullptr; }
  } cleared{growth_};
  schedule::Pass pass(stop_.get_token());
  // A probing pass has all its threads once the probe has decided: the
  // probe's body is the stream of a first pass that streams.
  if (phase_ == Phase::kProbing) {
    if (core::Error err = startProbing(pass, decided, first)) return err;
  } else {
    startWorkers(pass);
  }
  {
    // Progress is saved while the pass runs, and once more when it ends.
    PeriodicWorker saver(kSaveEvery, [this] { output_.SaveState(*current()->table); });
    // A ranged pass into a file grows while more connections bring more.
    // An output written in order does not: its window was sized for the
    // plan's connections.
    std::optional<PeriodicWorker> grower;
    if (growth && phase_ == Phase::kRanged && !output_.InOrder()) {
      // With mirrors, each source that refused a connection takes no more
      // than its ceiling: the sources' sum bounds the growth, and a new
      // connection asks one with room.
      grower.emplace(kGrowthTick, [this, &pass, &growth] {
        growth->Tick(*current()->table, static_cast<double>(cap_), sources_.Takes(),
                     [this, &pass](int number) {
                       const int source = sources_.Many() ? sources_.ChooseNew() : 0;
                       return source >= 0 && spawnWorker(pass, number, nullptr, source);
                     });
      });
    }
    pass.Join();
  }
  if (growth) ceiling_ = std::min(ceiling_, growth->Ceiling());
  record(pass);
  conclude();
  // A download that is complete needs no state: End removes it.
  if (!Complete()) output_.SaveState(*current()->table);
  return {};
}

void Downloader::beginPass() {
  // A file that changed starts over; so does every pass once ranges are
  // given up, since nothing an earlier answer left can be tied to the next.
  if (phase_ == Phase::kRestarting || (answers_.RangesGivenUp() && phase_ != Phase::kProbing)) {
    fetches_.Retire();
    len_.store(0, std::memory_order_release);
    setPhase(Phase::kProbing);
  }
  if (Fetch* f = current()) f->table->NewPass();
}

core::Error Downloader::startProbing(schedule::Pass& pass, std::promise<core::Error>& decided,
                                     schedule::FirstLeases& first) {
  // libcurl would guess a scheme for "example.com/f"; only an explicit
  // http:// or https:// URL is taken.
  if (core::Error err = transfer::CheckScheme(Url)) return err;
  std::future<core::Error> head = decided.get_future();
  spawn(pass, [this, &pass, &decided, &first] { probe(pass, decided, first); });
  // The other connections open while the probe waits for its head, so
  // their first requests leave as soon as it has decided the run; when it
  // needs no help they close unused.
  for (int i = 2; i <= width(); ++i) spawnWorker(pass, i, &first, probeSource_);
  // The one hand-over: the probe's thread has decided the run (or failed
  // to) before it settles the promise.
  if (core::Error err = head.get()) {
    pass.Stop();
    pass.Join();
    record(pass);
    // (The pass's own stop came from here: only the run's says the probe
    // was stopped rather than failed.)
    if (last_.Fatal) {
      setPhase(Phase::kFailed);
    } else if (!stop_.stop_requested()) {
      answers_.Failed();
      probeFailed();
    }
    return err;
  }
  const bool ranged = Length() >= 0 && !answers_.RangesGivenUp();
  setPhase(ranged ? Phase::kRanged : Phase::kStreaming);
  // The other sources are checked against the answer that told the file,
  // while its bytes arrive.
  if (ranged) startMirrors(pass);
  return {};
}

void Downloader::probeFailed() {
  if (!sources_.Many()) return;
  if (!probeRefused_.empty()) {
    (void)sources_.Drop(probeSource_, std::exchange(probeRefused_, std::string()));
  }
  const int next = sources_.NextAfter(probeSource_);
  if (next < 0) {
    scribe::DefaultLogger()->Logf(kLevelError, "%s", ErrNoSource.Message());
    last_.Fatal = ErrNoSource;
    setPhase(Phase::kFailed);
    return;
  }
  probeSource_ = next;
}

void Downloader::startWorkers(schedule::Pass& pass) {
  if (phase_ == Phase::kStreaming) {
    spawn(pass, [this, &pass] { stream(pass); });
    return;
  }
  const auto n = static_cast<int>(getRange(Length()).size());
  // Each starts with the source that told the file, or the first usable
  // one, and then goes where a connection brings the most.
  const int from = sources_.StateOf(probeSource_) == Sources::State::kUsable
                       ? probeSource_
                       : std::max(sources_.NextAfter(-1), 0);
  for (int i = 1; i <= n; ++i) spawnWorker(pass, i, nullptr, from);
}

void Downloader::record(const schedule::Pass& pass) {
  last_ = pass.Result();
  // The output's own failure says more than a writer's.
  if (core::Error broken = output_.Broken()) last_.Fatal = broken;
}

void Downloader::conclude() {
  if (last_.Fatal) {
    setPhase(Phase::kFailed);
  } else if (Complete()) {
    setPhase(Phase::kDone);
  } else if (last_.Changed) {
    setPhase(Phase::kRestarting);
  } else if (last_.RangesIgnored) {
    setPhase(Phase::kStreaming);
  }
}

bool Downloader::spawn(schedule::Pass& pass, std::function<void()> work) {
  return pass.Spawn([this, &pass, work = std::move(work)](std::stop_token) {
    work();
    // A worker that waits out a Retry-After, or whose lease a split has
    // ended while it waits for its next byte, is not waited for.
    if (Complete()) pass.Stop();
  });
}

bool Downloader::spawnWorker(schedule::Pass& pass, int number, schedule::FirstLeases* first,
                             int source) {
  return spawn(pass, [this, &pass, number, first, source] {
    worker w(*this, pass, number, source);
    down(w, first);
  });
}

core::Error Downloader::End() {
  answers_.Flush();
  // Bytes that failed their check are not to be continued from.
  if (last_.Fatal == output::ErrDigestMismatch) output_.Forget();
  Fetch* f = current();
  return output_.Close(f != nullptr ? f->table.get() : nullptr, Complete(), stop_.get_token());
}

void Downloader::Stop() { stop_.request_stop(); }

std::int64_t Downloader::Total() const {
  // Between a version retired and the next one published (and after a run
  // that ended there), the bytes of the last one are what went out.
  const Fetch* f = fetches_.Shown();
  return f != nullptr ? f->table->Total() : 0;
}

std::int64_t Downloader::Resumed() const {
  Fetch* f = current();
  return f != nullptr ? f->resumed : 0;
}

bool Downloader::Complete() const {
  Fetch* f = current();
  return f != nullptr && Length() >= 0 && f->table->Complete();
}

void Downloader::UpdateRate(std::stop_token stop, report::Ticker::Source clock) {
  report::Ticker ticker(std::chrono::seconds(1), std::move(clock));
  std::int64_t previous = 0;
  const Fetch* counted = nullptr;
  while (ticker.Wait(stop)) {
    const Fetch* f = fetches_.Shown();
    const std::int64_t total = f != nullptr ? f->table->Total() : 0;
    const std::int64_t len = Length();
    // A version started over counts from what it found on disk: the bytes
    // of the one before are not taken back from the rate.
    if (f != counted) {
      previous = f != nullptr ? f->resumed : 0;
      counted = f;
    }
    const std::int64_t rate = std::max<std::int64_t>(total - previous, 0);
    scribe::DefaultLogger()->Logf(kLevelInfo, "%s", report::ProgressText(total, len, rate),
                                  report::ProgressColumns(total, len, rate, Connections()));
    previous = total;
  }
}

}  // namespace quayc
