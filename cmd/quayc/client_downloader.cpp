#include "cmd/quayc/client_downloader.h"

#include <fmt/printf.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "cmd/quayc/http/digest_fields.h"
#include "cmd/quayc/output/lease_writer.h"
#include "cmd/quayc/output/output_file.h"
#include "cmd/quayc/periodic_worker.h"
#include "cmd/quayc/program.h"
#include "cmd/quayc/ranged_request.h"
#include "cmd/quayc/report/progress_text.h"
#include "cmd/quayc/report/report_columns.h"
#include "cmd/quayc/report/safe_text.h"
#include "cmd/quayc/transfer/curl_transfer.h"
#include "cmd/quayc/transfer/http_client.h"
#include "util/core/stop_wait.h"
#include "util/scribe/scribe.h"
#include "util/units/size.h"

namespace quayc {

namespace {

constexpr scribe::Level kLevelWarn = 3;
constexpr scribe::Level kLevelInfo = 4;
constexpr scribe::Level kLevelDebug = 5;

// How often a running download saves its state file: a killed run fetches
// again at most what came in since, so a quarter of a second keeps that small
// on any link; a save is a sync of data the kernel writes back anyway and a
// rename of a small file, and none is made when nothing moved.
constexpr std::chrono::milliseconds kSaveEvery{250};

// Files up to this size come through the probe's connection alone: opening
// another takes at least a round trip (more with TLS) while the probe's
// answer is already arriving.
constexpr std::int64_t kSingleStreamMax = 1 << 20;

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

// An answer's handler: the head is checked by the rule of its kind of
// request, and an accepted body goes to the sink from where the answer
// request starts, up to where it says it ends; accepted then hears of the
// head, for what it says besides.
class answerHandler final : public transfer::Transfer::Handler {
 public:
  using Check = std::function<http::Verdict(const http::ResponseHead&)>;
  using Accepted = std::function<void(const http::ResponseHead&)>;
  answerHandler(Check check, output::BodySink& sink, Accepted accepted)
      : check_(std::move(check)), sink_(sink), accepted_(std::move(accepted)) {}

  bool OnHead(const http::ResponseHead& head) override {
    verdict_ = check_(head);
    if (verdict_.kind != http::Verdict::Kind::kAccept) return false;
    sink_.Start(verdict_.Offset, verdict_.End);
    accepted_(head);
    return true;
  }
  bool OnBody(std::string_view bytes) override { return sink_.Take(bytes); }
  void OnWait() override { sink_.Flush(); }
  const http::Verdict& verdict() const { return verdict_; }

 private:
  Check check_;
  output::BodySink& sink_;
  Accepted accepted_;
  http::Verdict verdict_;
};

// A body that broke off on its own: not ended by the pass's stop, nor by
// its handler (whose refusals end a transfer with CURLE_WRITE_ERROR).
bool broken(const transfer::Transfer::Result& r, const schedule::Pass& pass) {
  return r.HeadTaken && r.Code != CURLE_OK && r.Code != CURLE_WRITE_ERROR &&
         !pass.Token().stop_requested();
}

}  // namespace

void Downloader::fetches::Publish(std::unique_ptr<Fetch> f) {
  current_.store(f.get(), std::memory_order_release);
  all_.push_back(std::move(f));
}

// The probe's plain GET. Its head decides the run (Downloader::settle) in
// plain code on the probe's thread, and the decision is handed to the run
// loop through decided; a 200's body is the file from byte 0 and fills the
// segments no other worker holds.
class Downloader::probeAnswer final : public transfer::Transfer::Handler {
 public:
  probeAnswer(Downloader& d, transfer::Transfer& t, output::LeaseWriter& w, schedule::Pass& pass,
              std::promise<core::Error>& decided, schedule::FirstLeases& first)
      : d_(d), t_(t), w_(w), pass_(pass), decided_(decided), first_(first) {}

  bool OnHead(const http::ResponseHead& head) override {
    http::Verdict v = http::CheckProbeAnswer(head);
    if (v.kind != http::Verdict::Kind::kAccept) {
      if (v.kind == http::Verdict::Kind::kBusy) pass_.SawBusy(v.RetryAfter);
      hand(v.Reason);
      return false;
    }
    if (core::Error err = d_.settle(head, t_.EffectiveUrl(), pass_.Token())) {
      // Every fault of the decision is local (no name, no output, no room).
      pass_.Fail(err);
      hand(err);
      return false;
    }
    Fetch& f = *d_.current();
    sink_.emplace(*f.table, w_, pass_, output::BodySink::Walk::kOnward,
                  f.version.Length.has_value());
    sink_->Start(0, std::nullopt);
    // Take the first segment before the other workers start, so they begin
    // with the segments after it. A resumed run whose first bytes are on
    // disk already does not read them again: the body is dropped and this
    // thread claims work like any other worker.
    schedule::FirstLeases::Offer offer;
    if (f.version.BodyFromZero) {
      if (auto lease = f.table->ClaimAt(0)) {
        if (lease->From == 0) {
          w_.Begin(*f.table, *lease, f.version.Length.has_value());
          offer.Owner = lease->Segment;
        } else {
          f.table->Release(lease->Segment);
        }
      }
    }
    offer.RoundTrip = t_.RoundTrip();
    offer.Flow = &flow_;
    // Only a deal that waits for the probe's rate reads it.
    timeFlow_ = schedule::FirstLeases::DealDelay(offer.RoundTrip) >
                std::chrono::steady_clock::duration::zero();
    d_.deal(first_, offer);
    accepted_ = true;
    hand({});
    return offer.Owner.has_value();
  }
  bool OnBody(std::string_view bytes) override {
    if (timeFlow_) {
      flow_.Arrived(static_cast<std::int64_t>(bytes.size()), std::chrono::steady_clock::now());
    }
    return sink_->Take(bytes);
  }
  void OnWait() override {
    if (sink_) sink_->Flush();
  }

  // Writes what is gathered; settles the hand-over if the head never came,
  // and closes the connections that waited for it unused.
  void Finish(const transfer::Transfer::Result& r) {
    if (sink_) sink_->Finish();
    first_.Close();
    hand(r.Err ? r.Err : core::Error::New("no answer"));
  }
  bool Accepted() const { return accepted_; }
  const output::BodySink& Sink() const { return *sink_; }

 private:
  void hand(core::Error err) {
    if (handed_) return;
    handed_ = true;
    decided_.set_value(std::move(err));
  }

  Downloader& d_;
  transfer::Transfer& t_;
  output::LeaseWriter& w_;
  schedule::Pass& pass_;
  std::promise<core::Error>& decided_;
  schedule::FirstLeases& first_;
  std::optional<output::BodySink> sink_;
  // The body's bytes as they come, for the first deal: read only while
  // the deal is open, which Finish closes.
  schedule::ProbeFlow flow_;
  bool timeFlow_ = false;  // flow_ is told of the body's bytes
  bool handed_ = false;
  bool accepted_ = false;
};

Downloader::Downloader(std::string url, std::string file, std::int32_t pts, std::int64_t max,
                       int processors, transfer::TransferFactory transfers)
    : Url(std::move(url)),
      File(std::move(file)),
      pts_(pts),
      max_(max),
      processors_(processors),
      transfers_(transfers ? std::move(transfers)
                           : transfer::CurlTransfers(Url, {.UserAgent = kUserAgent})),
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
  for (;;) {
    std::int64_t end = start + step;
    if (end >= length) break;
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
  // A file that changed starts over; so does every pass once ranges are
  // given up, since nothing an earlier answer left can be tied to the next.
  if (phase_ == Phase::kRestarting || (answers_.RangesGivenUp() && phase_ != Phase::kProbing)) {
    fetches_.Retire();
    len_.store(0, std::memory_order_release);
    setPhase(Phase::kProbing);
  }
  if (Fetch* f = current()) f->table->NewPass();

  // Declared before the pass, so it outlives the pass's threads.
  std::promise<core::Error> decided;
  // Declared before the pass, whose threads take from it: gone after them.
  schedule::FirstLeases first;
  schedule::Pass pass(stop_.get_token());
  const bool probing = phase_ == Phase::kProbing;
  if (probing) {
    // libcurl would guess a scheme for "example.com/f"; only an explicit
    // http:// or https:// URL is taken.
    if (core::Error err = transfer::CheckScheme(Url)) return err;
    std::future<core::Error> head = decided.get_future();
    spawn(pass, [this, &pass, &decided, &first] { probe(pass, decided, first); });
    // The other connections open while the probe waits for its head, so
    // their first requests leave as soon as it has decided the run; when it
    // needs no help they close unused.
    for (int i = 2; i <= width(); ++i) {
      spawn(pass, [this, &pass, &first, i] {
        std::unique_ptr<transfer::Transfer> transfer = transfers_();
        output::LeaseWriter writer(output_, pass.Token());
        schedule::StallWatch::Line line(pass.Stalls(), i);
        down(pass, transfer, writer, line, &first);
      });
    }
    // The one hand-over: the probe's thread has decided the run (or failed
    // to) before it settles the promise.
    if (core::Error err = head.get()) {
      pass.Stop();
      pass.Join();
      last_ = pass.Result();
      if (core::Error broken = output_.Broken()) last_.Fatal = broken;
      if (last_.Fatal) {
        setPhase(Phase::kFailed);
      } else if (!pass.Token().stop_requested()) {
        answers_.Failed();
      }
      return err;
    }
    const bool ranged = Length() >= 0 && !answers_.RangesGivenUp();
    setPhase(ranged ? Phase::kRanged : Phase::kStreaming);
  }

  // A probing pass has all its threads already: the probe's body is the
  // stream of a first pass that streams.
  if (!probing && phase_ == Phase::kStreaming) {
    spawn(pass, [this, &pass] { stream(pass); });
  } else if (!probing) {
    const auto n = static_cast<int>(getRange(Length()).size());
    for (int i = 1; i <= n; ++i) {
      spawn(pass, [this, &pass, i] {
        std::unique_ptr<transfer::Transfer> transfer = transfers_();
        output::LeaseWriter writer(output_, pass.Token());
        schedule::StallWatch::Line line(pass.Stalls(), i);
        down(pass, transfer, writer, line);
      });
    }
  }
  {
    // Progress is saved while the pass runs, and once more when it ends.
    PeriodicWorker saver(kSaveEvery, [this] { output_.SaveState(*current()->table); });
    pass.Join();
  }
  last_ = pass.Result();
  // The output's own failure says more than a writer's.
  if (core::Error broken = output_.Broken()) last_.Fatal = broken;
  if (last_.Fatal) {
    setPhase(Phase::kFailed);
  } else if (Complete()) {
    setPhase(Phase::kDone);
  } else if (last_.Changed) {
    setPhase(Phase::kRestarting);
  } else if (last_.RangesIgnored) {
    setPhase(Phase::kStreaming);
  }
  // A download that is complete needs no state: End removes it.
  if (!Complete()) output_.SaveState(*current()->table);
  return {};
}

void Downloader::spawn(schedule::Pass& pass, std::function<void()> work) {
  pass.Spawn([this, &pass, work = std::move(work)](std::stop_token) {
    work();
    // A worker that waits out a Retry-After, or whose lease a split has
    // ended while it waits for its next byte, is not waited for.
    if (Complete()) pass.Stop();
  });
}

core::Error Downloader::settle(const http::ResponseHead& head, const std::string& effectiveUrl,
                               std::stop_token stop) {
  const bool nameIt = File.empty() && !output_.IsOpen();
  auto [version, err] = ReadVersion(head, effectiveUrl, nameIt, max_);
  if (!version.RefusedName.empty()) {
    scribe::DefaultLogger()->Logf(kLevelWarn, "%s, so the name is taken from the URL",
                                  version.RefusedName);
  }
  if (err) return err;
  // A later probe, after the file changed on the server, keeps the file.
  if (!output_.IsOpen()) {
    if (core::Error open = output_.Open(nameIt ? version.Name : File, nameIt, std::move(stop),
                                        checksum_.has_value())) {
      return open;
    }
    File = output_.Name();
  }
  // A disk that is too small fails the run before any transfer. Storage is
  // not reserved here but by the writers, in steps as the bytes arrive: a
  // server that declares a length and sends less leaves no reservation.
  if (core::Error room = output_.CheckRoom(version.Length)) return room;

  // A probe after an earlier fetch starts a changed file over, unless its
  // bytes went to a file written in order, which cannot take them back: the
  // run goes on only with the same version, past the front.
  const bool cut = fetches_.Any();
  if (cut && output_.InOrder() && output_.FrontAt() > 0) {
    const Version& before = fetches_.Last().version;
    if (before.Declared != version.Declared ||
        http::Compare(before.Id, version.Id).result == http::Comparison::Result::kDiffers) {
      return core::Errorf(
          "the file changed on the server after {} had gone to {}, which cannot "
          "take them back",
          units::FormatFileSize(output_.FrontAt()),
          output_.Name() == output::kStdoutName ? "standard output"
                                                : report::QuoteRemote(output_.Name()));
    }
  }
  auto fetch = std::make_unique<Fetch>();
  fetch->table = planTable(version, cut, *fetch);
  // Before the table is published, so before its first claim.
  if (cap_ > 0) fetch->table->Cap(static_cast<double>(cap_));
  output_.KeepState(Url, version.Declared, max_, version.Id);
  // The file is checked as a whole against the user's checksum and the
  // digests the server gives of it.
  if (checksum_) (void)output_.Expect(*checksum_);
  expectWhole(http::WholeFileDigests(head), version);
  len_.store(version.Length.value_or(-1), std::memory_order_release);
  fetch->version = std::move(version);
  fetches_.Publish(std::move(fetch));
  return {};
}

std::unique_ptr<schedule::SegmentTable> Downloader::planTable(const Version& version, bool cut,
                                                              Fetch& fetch) {
  // An unknown length is one open segment, bounded only by the cap.
  std::vector<http::ByteSpan> plan;
  if (!version.Length) {
    plan.push_back(http::ByteSpan{0, max_ > 0 ? std::optional(max_) : std::nullopt});
  } else if (output_.InOrder()) {
    // Claimed in pieces from the front, within the window.
    plan.push_back(http::ByteSpan{0, *version.Length});
  } else {
    for (const http::Range& r : getRange(*version.Length)) plan.push_back(http::SpanOf(r));
  }
  if (output_.InOrder()) {
    auto table = std::make_unique<schedule::SegmentTable>(plan);
    if (version.Length) {
      table->Window(kStreamPiece, output_.RoomEnd());
      output_.OnRoom([t = table.get()](std::int64_t end) { t->MoveLimit(end); });
    }
    return table;
  }

  std::unique_ptr<schedule::SegmentTable> table;
  if (!cut) {
    output::LoadedState loaded = output_.LoadState(Url, version.Declared, max_, version.Id);
    if (loaded.State && !loaded.State->Written.empty()) {
      table = schedule::SegmentTable::Restore(schedule::ResumeSegments(
          plan, schedule::MergeCloseHoles(loaded.State->Written, *version.Length)));
      fetch.resumed = table->Total();
      scribe::DefaultLogger()->Logf(kLevelInfo, "resuming: %s already on disk",
                                    units::FormatFileSize(fetch.resumed));
      if (loaded.IdentityUnchecked) {
        scribe::DefaultLogger()->Logf(
            kLevelWarn, "%s",
            "the server sends no ETag or Last-Modified: the file's identity cannot be checked");
      }
    } else if (loaded.Why == output::LoadedState::Ignored::kChanged) {
      scribe::DefaultLogger()->Logf(kLevelInfo, "%s",
                                    "file changed on the server since the last run; starting the "
                                    "file over from byte 0");
      cut = true;
    } else if (loaded.Err) {
      scribe::DefaultLogger()->Logf(kLevelWarn, "%s", report::EscapeMessage(loaded.Err.Message()));
    }
  }
  // Nothing of the old version may outlive the new one: what the new version
  // does not overwrite is cut off. Of a new version of unknown length
  // nothing is known yet: the stream writes what it has.
  if (cut) output_.CutAbove(version.Length.value_or(0));
  if (!table) table = std::make_unique<schedule::SegmentTable>(plan);
  // The front starts at what is on disk of this version.
  output_.ResetFront(table->WrittenSpans());
  return table;
}

void Downloader::deal(schedule::FirstLeases& first, schedule::FirstLeases::Offer offer) {
  // A file the probe brings alone, a stream, or a server whose ranges are
  // not trusted needs no other connection.
  const std::int64_t length = Length();
  if (length <= kSingleStreamMax || answers_.RangesGivenUp()) {
    first.Close();
    return;
  }
  offer.Others = width() - 1;
  first.Deal(*current()->table, offer, true);
}

void Downloader::probe(schedule::Pass& pass, std::promise<core::Error>& decided,
                       schedule::FirstLeases& first) {
  std::unique_ptr<transfer::Transfer> transfer = transfers_();
  output::LeaseWriter writer(output_, pass.Token());
  schedule::StallWatch::Line line(pass.Stalls(), 1);
  probeAnswer answer(*this, *transfer, writer, pass, decided, first);
  transfer::Transfer::Request request;
  request.Stall = &line;
  request.Connected = [&first] { first.Open(); };
  transfer::Transfer::Result r = transfer->Get(request, answer, pass.Token());
  const std::int64_t held = writer.Gathered();
  const std::optional<http::ByteSpan> rest = writer.Rest();
  answer.Finish(r);
  if (!answer.Accepted()) return;
  if (broken(r, pass)) answers_.Failed();
  if (r.Stalled && !answer.Sink().WriteFailed()) {
    logStall(line, held, rest);
    transfer = transfers_();
  }
  if (Length() < 0) {
    if (r.HeadTaken) learnLength(r, answer.Sink());
    return;
  }
  // The probe's body stopped where another worker's segment begins (or
  // broke): from here on this thread is a range worker like the others,
  // unless ranges were given up.
  if (!answers_.RangesGivenUp()) down(pass, transfer, writer, line);
}

void Downloader::down(schedule::Pass& pass, std::unique_ptr<transfer::Transfer>& transfer,
                      output::LeaseWriter& writer, schedule::StallWatch::Line& line,
                      schedule::FirstLeases* first) {
  // A lease whose answer's digest of its range did not match is asked for
  // once more; a second mismatch fails the run.
  std::optional<schedule::SegmentTable::Lease> again;
  for (;;) {
    RangedRequest ranged(writer, pass, [this](const http::ResponseHead& head) {
      expectWhole(http::WholeFileDigests(head), current()->version);
    });
    const auto begin = [&](schedule::SegmentTable::Lease lease, transfer::Transfer::Request& r) {
      const Fetch& f = *current();
      ranged.Begin(*f.table, f.version, lease, r);
    };
    transfer::Transfer::Request request;
    request.Stall = &line;
    // A connection opened while the probe waited asks for the lease dealt
    // to it once it is made; any other claims one first.
    std::optional<schedule::FirstLeases::Dealt> dealt;
    if (again) {
      begin(*again, request);
    } else if (first != nullptr) {
      // Nothing to open when the probe ended before its connection was made.
      if (!first->AwaitOpen(pass.Token())) return;
      request.Ready = [&](transfer::Transfer::Request& r) {
        dealt = first->Take(pass.Token());
        if (dealt->Lease) begin(*dealt->Lease, r);
        return dealt->Lease.has_value();
      };
    } else {
      // A split weighs how long this worker's next request will wait for
      // its first byte against what the owner brings meanwhile.
      const double latency = std::chrono::duration<double>(line.FirstByte()).count();
      std::optional<schedule::SegmentTable::Lease> lease =
          current()->table->AwaitClaim(pass.Token(), writer.Rate(), latency);
      if (!lease) return;
      begin(*lease, request);
    }
    transfer::Transfer::Result r = transfer->Get(request, ranged, pass.Token());
    if (first != nullptr) {
      // A connection that failed before it was made still owns the lease
      // dealt to it, and that request failed; one that was not needed ends
      // here, unless the run is ranged all the same.
      if (!dealt) dealt = first->Take(pass.Token());
      if (dealt->Lease && !ranged.Begun()) begin(*dealt->Lease, request);
      first = nullptr;
      if (!ranged.Begun()) {
        if (dealt->WorkOn) continue;
        return;
      }
    }
    output::BodySink& sink = ranged.Sink();
    std::chrono::seconds wait{0};
    reaction what = react(pass, r, ranged.verdict(), sink, writer.Taken() > 0, wait);
    const std::int64_t held = writer.Gathered();
    const std::optional<http::ByteSpan> rest = writer.Rest();
    // A stopped pass leaves the bytes missing for the next one.
    const bool firstTry = !again.has_value();
    again.reset();
    if (sink.Settle(firstTry) == output::BodySink::Checked::kMismatch && what != reaction::kStop) {
      if (firstTry) {
        // The writer keeps the lease, back at its first byte.
        again = ranged.Lease();
        if (what == reaction::kStalled) transfer = transfers_();
        continue;
      }
      pass.Fail(output::ErrDigestMismatch);
      what = reaction::kStop;
    }
    // A request that moved nothing leaves its segment resting until the next
    // pass (a busy server's segment stays free: this worker waits, others
    // may go on).
    sink.Finish(what == reaction::kNothing);
    if (sink.WriteFailed()) return;
    switch (what) {
      case reaction::kMoved:
        // The last bytes are in: the pass does not wait for a worker whose
        // lease a split has ended (see spawn).
        if (current()->table->Complete()) return;
        continue;
      case reaction::kBusy: core::WaitFor(pass.Token(), wait); continue;
      // What it held is written and the rest of its range is free for the
      // others at once; this worker goes on with a new connection.
      case reaction::kStalled:
        logStall(line, held, rest);
        transfer = transfers_();
        continue;
      // A request that moved nothing is not retried in this pass: the next
      // pass comes after the run loop's pause, so a failing server is not
      // asked again and again.
      case reaction::kNothing:
      case reaction::kStop: return;
    }
  }
}

void Downloader::expectWhole(const std::vector<http::ExpectedDigest>& digests,
                             const Version& version) {
  // A cap may stop before the end of the file these digests describe.
  const bool whole = max_ <= 0 || (version.Declared >= 0 && version.Declared <= max_);
  for (const http::ExpectedDigest& d : digests) {
    if (!whole) {
      scribe::DefaultLogger()->Logf(kLevelDebug, "%s not checked: the download stops at the cap",
                                    d.Source);
    } else if (!output_.KeepsBytes()) {
      // The null device, say: nothing to hash behind the front.
      scribe::DefaultLogger()->Logf(kLevelDebug, "%s not checked: the output keeps no bytes",
                                    d.Source);
    } else if (!output_.Expect(d)) {
      scribe::DefaultLogger()->Logf(
          kLevelDebug, "%s not checked: the bytes before it came went on unhashed", d.Source);
    }
  }
}

void Downloader::logStall(const schedule::StallWatch::Line& line, std::int64_t held,
                          std::optional<http::ByteSpan> rest) {
  scribe::DefaultLogger()->Logf(
      kLevelInfo, "%s",
      schedule::StallText(line.Number(), line.Quiet(std::chrono::steady_clock::now()), held, rest));
}

void Downloader::stream(schedule::Pass& pass) {
  const Fetch& f = *current();
  schedule::SegmentTable& t = *f.table;
  std::optional<std::int64_t> from = t.FirstMissing();
  if (!from) return;
  // From the first missing byte; a stream that starts at byte 0 asks for the
  // whole file, open-ended while the length is unknown.
  transfer::Transfer::Request request;
  if (*from > 0) {
    const std::int64_t length = Length();
    request.Range =
        http::RangeHeaderValue({*from, length >= 0 ? std::optional(length) : std::nullopt});
    request.IfRange = f.version.Id.IfRange();
  }
  std::unique_ptr<transfer::Transfer> transfer = transfers_();
  output::LeaseWriter writer(output_, pass.Token());
  output::BodySink sink(t, writer, pass, output::BodySink::Walk::kOnwardThroughDone, Length() >= 0);
  answerHandler answer(
      [&](const http::ResponseHead& head) {
        return http::CheckStreamAnswer(head, *from, f.version.Declared, f.version.Id);
      },
      sink,
      [&](const http::ResponseHead& head) {
        expectWhole(http::WholeFileDigests(head), f.version);
      });
  transfer::Transfer::Result r = transfer->Get(request, answer, pass.Token());
  sink.Finish();
  std::chrono::seconds wait{0};
  if (react(pass, r, answer.verdict(), sink, true, wait) == reaction::kMoved) {
    learnLength(r, sink);
  }
}

Downloader::reaction Downloader::react(schedule::Pass& pass,
                                       const transfer::Transfer::Result& result,
                                       const http::Verdict& verdict, const output::BodySink& sink,
                                       bool moved, std::chrono::seconds& wait) {
  if (pass.Token().stop_requested() || sink.WriteFailed()) return reaction::kStop;
  // Given up by the stall watch: not an error of the server's answer, and
  // not a reason to rest the segment. (A refused answer read to its end to
  // keep the connection is judged by its head.)
  if (result.Stalled && (!result.HeadSeen || result.HeadTaken)) return reaction::kStalled;
  if (!result.HeadSeen) {
    answers_.RequestError(result.Err ? result.Err : core::Error::New("no answer"));
    return reaction::kNothing;
  }
  switch (verdict.kind) {
    case http::Verdict::Kind::kAccept:
      // A transfer that broke after an accepted head keeps what it wrote;
      // the rest is claimed again from its first missing byte.
      if (broken(result, pass)) answers_.Failed();
      if (sink.Overran()) {
        answers_.RequestError(core::Errorf("answer runs past the end of its range at byte {}",
                                           verdict.End.value_or(0)));
        if (answers_.Disagreed()) {
          pass.Stop();
          return reaction::kStop;
        }
      }
      return moved ? reaction::kMoved : reaction::kNothing;
    case http::Verdict::Kind::kChanged:
      // Every worker of the pass may see it; the log says it once, and the
      // next pass starts the file over.
      if (pass.SawChange()) {
        answers_.RequestError(verdict.Reason);
        // A server whose answers keep changing is not asked for ranges again.
        if (!answers_.Disagreed()) {
          scribe::DefaultLogger()->Logf(kLevelInfo, "%s", "starting the file over from byte 0");
        }
      }
      return reaction::kStop;
    case http::Verdict::Kind::kBusy:
      answers_.RequestError(verdict.Reason);
      pass.SawBusy(verdict.RetryAfter);
      // Never sooner than the run loop would ask again: a Retry-After of 0,
      // or a date in the past, must not turn the workers into a storm.
      wait = std::max(kRetryPause, verdict.RetryAfter.value_or(std::chrono::seconds(0)));
      return reaction::kBusy;
    case http::Verdict::Kind::kRangeIgnored:
      answers_.RequestError(verdict.Reason);
      pass.SawRangesIgnored();
      return reaction::kNothing;
    case http::Verdict::Kind::kDisagree:
      answers_.RequestError(verdict.Reason);
      if (answers_.Disagreed()) pass.Stop();
      return reaction::kNothing;
    case http::Verdict::Kind::kRefuse:
      answers_.RequestError(verdict.Reason);
      return reaction::kNothing;
  }
  return reaction::kNothing;
}

void Downloader::learnLength(const transfer::Transfer::Result& result,
                             const output::BodySink& sink) {
  if (Length() >= 0 || sink.Overran() || sink.WriteFailed()) return;
  // The body ended, or reached the cap: the file is as long as it brought.
  if (result.Code == CURLE_OK || sink.AtEnd()) {
    current()->table->SetLength(sink.Offset());
    len_.store(sink.Offset(), std::memory_order_release);
  }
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
  Fetch* f = current();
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
  while (ticker.Wait(stop)) {
    const std::int64_t total = Total();
    const std::int64_t len = Length();
    scribe::DefaultLogger()->Logf(kLevelInfo, "%s",
                                  report::ProgressText(total, len, total - previous),
                                  report::ProgressColumns(total, len, total - previous));
    previous = total;
  }
}

}  // namespace quayc
