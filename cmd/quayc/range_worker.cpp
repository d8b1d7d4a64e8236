// The range worker, the stream and the one reaction to what every request
// came to: claims, requests, and what the run learns from their answers.
#include <algorithm>

#include "cmd/quayc/answer_handler.h"
#include "cmd/quayc/client_downloader.h"
#include "cmd/quayc/http/digest_fields.h"
#include "util/core/stop_wait.h"
#include "util/scribe/scribe.h"

namespace quayc {

namespace {

using scribe::kLevelInfo;

}  // namespace

void Downloader::down(worker& w, schedule::FirstLeases* first) {
  // A lease whose answer's digest of its range did not match is asked for
  // once more; a second mismatch fails the run.
  std::optional<schedule::SegmentTable::Lease> again;
  for (;;) {
    // A connection the growth rule closed ends once its lease is done.
    if (w.seat && w.seat->Retired() && !again) return;
    RangedRequest ranged(w.writer, w.pass, [this](const http::ResponseHead& head) {
      expectWhole(http::WholeFileDigests(head), current()->version);
    });
    if (w.seat) ranged.Answer().Count([&seat = *w.seat](std::int64_t n) { seat.Arrived(n); });
    // With mirrors, an answer from a source far slower than another ends
    // early, so its connection goes where it brings more (see Choose).
    if (sources_.Many()) {
      ranged.OnLook(
          [this, &w] { return sources_.KeepOn(w.source, w.line.Number(), w.writer.QuickRate()); });
    }
    transfer::Transfer::Request request;
    request.Stall = &w.line;
    // A connection opened while the probe waited asks for the lease dealt
    // to it once it is made; any other claims one first.
    std::optional<schedule::FirstLeases::Dealt> dealt;
    // With mirrors, each request goes where a connection brings the most
    // (a lease asked for again stays with its source's check of it).
    if (first == nullptr && !again && sources_.Many()) {
      // A growing pass's count is the growth's to set: Choose trims none.
      const int target = growth_ != nullptr ? std::max(width(), Connections()) : width();
      const int next = sources_.Choose(w.source, w.writer.QuickRate(), w.line.Number(), target);
      if (next < 0) {
        w.source = -1;
        return;
      }
      if (next != w.source) {
        w.source = next;
        w.transfer = sources_.Connect(next);
        if (w.seat) w.seat->Asks(next);
      }
    }
    if (first != nullptr) {
      // Nothing to open when the probe ended before its connection was made.
      if (!first->AwaitOpen(w.pass.Token())) return;
      request.Ready = [&](transfer::Transfer::Request& r) {
        dealt = first->Take(w.pass.Token());
        if (dealt->Lease) beginLease(ranged, *dealt->Lease, r, w.source);
        return dealt->Lease.has_value();
      };
    } else if (!claim(w, ranged, request, again)) {
      // A swap that came while it waited for work changes nothing.
      if (w.seat && w.seat->TakeSwap() && !w.pass.Token().stop_requested()) continue;
      return;
    }
    const std::stop_token stop = w.Step();
    if (w.seat) w.seat->InRequest(true);
    transfer::Transfer::Result r = w.transfer->Get(request, ranged.Handler(), stop);
    if (w.seat) {
      w.seat->InRequest(false);
      w.seat->RoundTrip(w.transfer->RoundTrip());
    }
    // Stopped by the growth rule, not by the pass, before it ended by
    // itself: a request that came to its own end as the rule stopped it is
    // met as any other.
    const bool cut = stop.stop_requested() && !w.pass.Token().stop_requested() &&
                     r.Code == CURLE_ABORTED_BY_CALLBACK;
    if (first != nullptr) {
      // A connection that failed before it was made still owns the lease
      // dealt to it, and that request failed; one that was not needed ends
      // here, unless the run is ranged all the same.
      if (!dealt) dealt = first->Take(w.pass.Token());
      if (dealt->Lease && !ranged.Begun()) beginLease(ranged, *dealt->Lease, request, w.source);
      first = nullptr;
      if (!ranged.Begun()) {
        if (dealt->WorkOn) continue;
        return;
      }
    }
    const bool firstTry = !again.has_value();
    again.reset();
    switch (afterRequest(w, ranged, r, firstTry, cut)) {
      case workerStep::kClaim: continue;
      // The writer keeps the lease, back at its first byte.
      case workerStep::kAgain: again = ranged.Lease(); continue;
      case workerStep::kEnd: return;
    }
  }
}

void Downloader::beginLease(RangedRequest& ranged, schedule::SegmentTable::Lease lease,
                            transfer::Transfer::Request& request, int source) {
  const Fetch& f = *current();
  ranged.Begin(*f.table, f.version, sources_.Identity(source), lease, request);
}

bool Downloader::claim(worker& w, RangedRequest& ranged, transfer::Transfer::Request& request,
                       const std::optional<schedule::SegmentTable::Lease>& again) {
  if (again) {
    beginLease(ranged, *again, request, w.source);
    return true;
  }
  // A split weighs how long this worker's next request will wait for its
  // first byte against what the owner brings meanwhile.
  const double latency = std::chrono::duration<double>(w.line.FirstByte()).count();
  std::optional<schedule::SegmentTable::Lease> lease =
      current()->table->AwaitClaim(w.Step(), w.writer.Rate(), latency);
  if (!lease) return false;
  beginLease(ranged, *lease, request, w.source);
  return true;
}

Downloader::workerStep Downloader::afterRequest(worker& w, RangedRequest& ranged,
                                                const transfer::Transfer::Result& r, bool firstTry,
                                                bool cut) {
  output::BodySink& sink = ranged.Sink();
  if (sources_.Many()) sources_.Asked(w.source, w.writer.Taken());
  // A request stopped (by the pass or the growth rule) tells nothing of its
  // source.
  if (sources_.Many() && !cut && !w.pass.Token().stop_requested()) {
    // A source that failed for good is dropped while another is left: its
    // lease goes back to the table, and the worker asks another source. A
    // connection refused (reset, refused, a 403 past the plan's) while
    // others of that source work is no failure of it but its refusal of one
    // connection more (below).
    const bool refusedNew =
        w.seat && refusedConnection(w, ranged, r) && w.seat->RefusedBy(w.source) > 0;
    if (std::optional<std::string> why =
            refusedNew ? std::nullopt
                       : sourceFailure(w.source, r, ranged.Answer().Status(), ranged.verdict())) {
      (void)sink.Settle(firstTry);
      sink.Finish();
      if (sources_.Drop(w.source, *why)) return workerStep::kClaim;
      // Every source has failed: no retry can mend it.
      scribe::DefaultLogger()->Logf(scribe::kLevelError, "%s", ErrNoSource.Message());
      w.pass.Fail(ErrNoSource);
      return workerStep::kEnd;
    }
  }
  std::chrono::seconds wait{0};
  // A request the growth rule cut short is neither the server's fault nor
  // a request error: what it brought is kept, and the rest of its range is
  // free for the others at once.
  reaction what = cut ? (w.seat->TakeSwap() ? reaction::kSwapped : reaction::kClosed)
                      : react(w.pass, r, ranged.verdict(), sink, w.writer.Taken() > 0, wait);
  const std::int64_t held = w.writer.Gathered();
  const std::optional<http::ByteSpan> rest = w.writer.Rest();
  // A stopped pass leaves the bytes missing for the next one.
  if (sink.Settle(firstTry) == output::BodySink::Checked::kMismatch && what != reaction::kStop) {
    if (firstTry) {
      if (what == reaction::kStalled || what == reaction::kSwapped) {
        w.transfer = sources_.Connect(w.source);
      }
      return workerStep::kAgain;
    }
    w.pass.Fail(output::ErrDigestMismatch);
    what = reaction::kStop;
  }
  // A server that refuses a connection while others work has said how many
  // it takes: its bytes go back to the table at once, neither resting nor
  // asked for again by this connection. With one source the run's ceiling
  // comes down and the worker ends; with many, only that source's does,
  // and the worker asks another with room (Choose), or ends when none has.
  if (w.seat && !cut) {
    if (std::optional<std::string> why = refusal(w, ranged, r, what)) {
      if (!sources_.Many()) {
        if (w.seat->Refused(*why)) what = reaction::kRefused;
      } else if (const int working = w.seat->RefusedBy(w.source); working > 0) {
        sources_.Refused(w.source, working, *why);
        what = reaction::kRefused;
      }
    }
  }
  // A quota the server says is used up holds every request until its reset.
  const std::optional<std::chrono::seconds> quota = ranged.Answer().QuotaWait();
  if (quota) wait = std::max(wait, *quota);
  if (w.seat && (what == reaction::kBusy || quota)) w.seat->Hold(wait);
  // A request that moved nothing leaves its segment resting until the next
  // pass (a busy server's segment stays free: this worker waits, others
  // may go on).
  sink.Finish(what == reaction::kNothing);
  if (sink.WriteFailed()) return workerStep::kEnd;
  switch (what) {
    // The last bytes are in: the pass does not wait for a worker whose
    // lease a split has ended (see spawn).
    case reaction::kMoved:
      if (current()->table->Complete()) return workerStep::kEnd;
      if (quota) core::WaitFor(w.Step(), wait);
      return workerStep::kClaim;
    case reaction::kBusy:
      // Counting attempts, the run loop waits between passes instead.
      if (countAttempts_) return workerStep::kEnd;
      core::WaitFor(w.Step(), wait);
      return workerStep::kClaim;
    // What it held is written and the rest of its range is free for the
    // others at once; this worker goes on with a new connection.
    case reaction::kStalled:
      logStall(w.line, held, rest);
      w.transfer = sources_.Connect(w.source);
      return workerStep::kClaim;
    // The growth rule's own line said why.
    case reaction::kSwapped: w.transfer = sources_.Connect(w.source); return workerStep::kClaim;
    case reaction::kRefused: return sources_.Many() ? workerStep::kClaim : workerStep::kEnd;
    case reaction::kClosed: return workerStep::kEnd;
    // A request that moved nothing is not retried in this pass: the next
    // pass comes after the run loop's pause, so a failing server is not
    // asked again and again.
    case reaction::kNothing:
    case reaction::kStop: return workerStep::kEnd;
  }
  return workerStep::kEnd;
}

std::optional<std::string> Downloader::refusal(const worker& w, const RangedRequest& ranged,
                                               const transfer::Transfer::Result& r,
                                               reaction what) const {
  if (what == reaction::kBusy) return ranged.verdict().Reason.Message();
  if (what != reaction::kNothing) return std::nullopt;
  return refusedConnection(w, ranged, r);
}

std::optional<std::string> Downloader::refusedConnection(
    const worker& w, const RangedRequest& ranged, const transfer::Transfer::Result& r) const {
  if (!r.HeadSeen) {
    switch (r.Code) {
      case CURLE_COULDNT_CONNECT: return "a connection refused";
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING: return "a connection reset";
      default: return std::nullopt;
    }
  }
  // Forbidden only to the connections past the plan's: a server's limit of
  // connections, not of the file.
  if (ranged.Answer().Status() == 403 && w.line.Number() > width()) {
    return ranged.verdict().Reason.Message();
  }
  return std::nullopt;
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
    // Up to the next stretch on disk, rather than through it: the pass
    // after this one asks for what follows it.
    const std::int64_t length = Length();
    std::optional<std::int64_t> to = length >= 0 ? t.StreamEnd(*from) : std::nullopt;
    if (!to && length >= 0) to = length;
    request.Range = http::RangeHeaderValue({*from, to});
    request.IfRange = f.version.Id.IfRange();
  }
  std::unique_ptr<transfer::Transfer> transfer = sources_.Connect(probeSource_);
  output::LeaseWriter writer(output_, pass.Token());
  output::BodySink sink(t, writer, pass, output::BodySink::Walk::kOnwardThroughDone, Length() >= 0);
  AnswerHandler answer(
      [&](const http::ResponseHead& head) {
        return http::CheckStreamAnswer(head, *from, f.version.Declared, f.version.Id);
      },
      [&](const http::ResponseHead& head) { expectWhole(http::WholeFileDigests(head), f.version); },
      &sink);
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
      if (result.BrokeOff(pass.Token().stop_requested())) answers_.Failed();
      if (sink.Overran()) {
        answers_.RequestError(core::Errorf("answer runs past the end of its range at byte {}",
                                           verdict.End.value_or(0)));
        if (answers_.Disagreed()) {
          pass.Stop();
          return reaction::kStop;
        }
      }
      if (moved) answers_.SawVersion();
      return moved ? reaction::kMoved : reaction::kNothing;
    case http::Verdict::Kind::kChanged: {
      // Back ends behind one name may serve the same bytes under other
      // validators: such an answer adds no byte, and a walk of the version
      // fetched goes on. Only a few in a row while no byte of the version
      // can be had show that the file changed; so does another length.
      schedule::SegmentTable& table = *current()->table;
      const report::AnswerLog::OtherVersion what =
          verdict.ValidatorsOnly ? answers_.SawOtherVersion(table.Walking())
                                 : report::AnswerLog::OtherVersion::kFileChanged;
      if (what != report::AnswerLog::OtherVersion::kFileChanged) {
        answers_.RequestError(verdict.Reason);
        if (what == report::AnswerLog::OtherVersion::kRangesEnd) {
          // The rest comes through the walk under way, or one stream.
          table.EndRanges();
          pass.SawRangesIgnored();
        }
        return reaction::kNothing;
      }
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
    }
    case http::Verdict::Kind::kBusy:
      answers_.RequestError(verdict.Reason);
      pass.SawBusy(verdict.RetryAfter);
      // Never sooner than the run loop would ask again: a Retry-After of 0,
      // or a date in the past, must not turn the workers into a storm.
      wait = std::max(kRetryPause, verdict.RetryAfter.value_or(std::chrono::seconds(0)));
      return reaction::kBusy;
    case http::Verdict::Kind::kRangeIgnored:
      answers_.RequestError(verdict.Reason);
      // No ranged request is made any more: the probe's body, when it still
      // flows, is the stream to the end, and otherwise one stream brings
      // the rest in the next pass.
      current()->table->EndRanges();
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

}  // namespace quayc
