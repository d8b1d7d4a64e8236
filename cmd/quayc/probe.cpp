// The probe and the decision of the run: the plain GET whose head decides
// the version, the output and the table, and the first deal of the
// connections that opened while it waited.
#include <utility>

#include "cmd/quayc/answer_handler.h"
#include "cmd/quayc/client_downloader.h"
#include "cmd/quayc/http/digest_fields.h"
#include "cmd/quayc/output/output_file.h"
#include "cmd/quayc/report/safe_text.h"
#include "util/scribe/scribe.h"
#include "util/units/size.h"

namespace quayc {

namespace {

using scribe::kLevelDebug;
using scribe::kLevelInfo;
using scribe::kLevelWarn;

// Files up to this size come through the probe's connection alone: opening
// another takes at least a round trip (more with TLS) while the probe's
// answer is already arriving.
constexpr std::int64_t kSingleStreamMax = 1 << 20;

}  // namespace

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
      // A source that says it has no such file (404, 410, 403...) is not
      // asked again while another is left; a timeout (408) is a failure
      // to retry, a 429 a wait.
      if (http::SaysNoSuchFile(head.Status())) {
        d_.probeRefused_ = v.Reason.Message();
      }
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
    if (seat_ != nullptr) seat_->Arrived(static_cast<std::int64_t>(bytes.size()));
    if (timeFlow_) {
      flow_.Arrived(static_cast<std::int64_t>(bytes.size()), std::chrono::steady_clock::now());
    }
    return sink_->Take(bytes) && look_.GoOn();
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
  // The body's bytes are counted in seat (a growing pass's).
  void Count(Growth::Seat* seat) { seat_ = seat; }
  // Asked while the body flows, as a ranged answer's look is (see
  // BodyLook): false ends the body there, its rest left to the table.
  void OnLook(BodyLook::Ask look) { look_ = BodyLook(std::move(look)); }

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
  Growth::Seat* seat_ = nullptr;
  BodyLook look_;
  bool handed_ = false;
  bool accepted_ = false;
};

core::Error Downloader::settle(const http::ResponseHead& head, const std::string& effectiveUrl,
                               std::stop_token stop) {
  const bool nameIt = File.empty() && !output_.IsOpen();
  auto [version, err] = ReadVersion(head, effectiveUrl, nameIt, max_);
  if (!version.RefusedName.empty()) {
    scribe::DefaultLogger()->Logf(kLevelWarn, "%s, so the name is taken from the URL",
                                  version.RefusedName);
  }
  if (err) return err;
  // A tag that cannot be sent back, and no date in its place: ranged
  // requests go without If-Range, and only comparing each answer's
  // validators with the version's tells a change.
  if (!opaqueTagSaid_ && version.Id.OpaqueTag() && version.Id.IfRange().empty()) {
    opaqueTagSaid_ = true;
    scribe::DefaultLogger()->Logf(kLevelInfo,
                                  "the server's ETag %s cannot be sent in If-Range: the file's "
                                  "identity can only be compared, not asked for",
                                  report::QuoteRemote(version.Id.ETag));
  }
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
  // Answers of other versions are counted against the version fetched.
  answers_.NewVersion();
  version.Digests = http::WholeFileDigests(head);
  auto fetch = std::make_unique<Fetch>();
  fetch->table = planTable(version, cut, *fetch);
  // Before the table is published, so before its first claim.
  if (cap_ > 0) fetch->table->Cap(static_cast<double>(cap_));
  output_.KeepState(Url, version.Declared, max_, version.Id, version.Digests);
  // The file is checked as a whole against the user's checksum and the
  // digests the server gives of it.
  if (checksum_) (void)output_.Expect(*checksum_);
  expectWhole(version.Digests, version);
  len_.store(version.Length.value_or(-1), std::memory_order_release);
  fetch->version = std::move(version);
  // The source that told the file names it by the version's validators.
  sources_.Accept(probeSource_, fetch->version.Id);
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
    output::LoadedState loaded =
        output_.LoadState(Url, version.Declared, max_, version.Id, version.Digests);
    if (loaded.State && !loaded.State->Written.empty()) {
      if (loaded.NewUrl) {
        scribe::DefaultLogger()->Logf(
            kLevelInfo,
            "continuing with a new URL: the download saved for %s is of the same file "
            "(the same length and %s)",
            report::EscapeControls(loaded.State->Url), report::EscapeControls(loaded.Same));
      }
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
  worker w(*this, pass, 1, probeSource_);
  probeAnswer answer(*this, *w.transfer, w.writer, pass, decided, first);
  transfer::Transfer::Request request;
  request.Stall = &w.line;
  request.Connected = [&first] { first.Open(); };
  // With mirrors, a body from a source far slower than another ends early,
  // as a ranged answer's does, so its connection goes where it brings more;
  // never the one stream of a run whose ranges are given up, nor a body of
  // a length not known.
  if (sources_.Many()) {
    answer.OnLook([this, &w] {
      return answers_.RangesGivenUp() || Length() < 0 ||
             sources_.KeepOn(w.source, w.line.Number(), w.writer.QuickRate());
    });
  }
  // Its body is a request under way for as long as it walks.
  if (w.seat) {
    answer.Count(&*w.seat);
    w.seat->Keep(true);
    w.seat->InRequest(true);
  }
  transfer::Transfer::Result r = w.transfer->Get(request, answer, pass.Token());
  if (w.seat) {
    w.seat->InRequest(false);
    w.seat->Keep(false);
  }
  const std::int64_t held = w.writer.Gathered();
  const std::optional<http::ByteSpan> rest = w.writer.Rest();
  answer.Finish(r);
  if (!answer.Accepted()) return;
  // What the probe's body brought, from byte 0.
  sources_.Asked(w.source, answer.Sink().Offset());
  if (r.BrokeOff(pass.Token().stop_requested())) answers_.Failed();
  if (r.Stalled && !answer.Sink().WriteFailed()) {
    logStall(w.line, held, rest);
    w.transfer = sources_.Connect(w.source);
  }
  if (Length() < 0) {
    if (r.HeadTaken) learnLength(r, answer.Sink());
    return;
  }
  // The probe's body stopped where another worker's segment begins (or
  // broke): from here on this thread is a range worker like the others,
  // unless ranges were given up.
  if (!answers_.RangesGivenUp()) down(w);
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

}  // namespace quayc
