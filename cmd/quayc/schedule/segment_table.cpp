#include "cmd/quayc/schedule/segment_table.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace schedule {

SegmentTable::SegmentTable(const std::vector<http::ByteSpan>& plan, std::int64_t minPiece)
    : minPiece_(minPiece) {
  for (const http::ByteSpan& span : plan) {
    if (!span.Empty()) entries_.push_back({Segment{span, 0}});
  }
}

std::unique_ptr<SegmentTable> SegmentTable::Restore(std::vector<Segment> segments,
                                                    std::int64_t minPiece) {
  std::unique_ptr<SegmentTable> t(new SegmentTable(minPiece));
  std::int64_t total = 0;
  for (const Segment& s : segments) {
    if (s.Span.Empty()) continue;
    t->entries_.push_back({s});
    total += s.Written;
  }
  t->total_.store(total, std::memory_order_relaxed);
  return t;
}

SegmentTable::Lease SegmentTable::leaseLocked(std::size_t i, bool walked, double latency) {
  entry& e = entries_[i];
  e.leased = true;
  e.walked = walked;
  e.latency = latency;
  e.rate = 0;
  e.granted = e.from = e.seg.Next();
  e.since = clock_();
  ++leases_;
  return Lease{i, e.granted};
}

std::optional<std::size_t> SegmentTable::firstFreeLocked() const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const entry& e = entries_[i];
    if (e.leased || e.resting || !e.seg.Missing()) continue;
    if (!best || e.seg.Span.Begin < entries_[*best].seg.Span.Begin) best = i;
  }
  return best;
}

bool SegmentTable::fitsLocked(std::size_t i) const {
  const Segment& s = entries_[i].seg;
  if (piece_ == 0 || !s.Span.End) return true;
  return std::min(*s.Span.End, s.Next() + piece_) <= limit_;
}

void SegmentTable::cutLocked(std::size_t i) {
  const std::optional<std::int64_t> end = entries_[i].seg.Span.End;
  if (piece_ == 0 || !end) return;
  const std::int64_t cut = entries_[i].seg.Next() + piece_;
  if (cut >= *end) return;
  entries_[i].seg.Span.End = cut;
  entries_.push_back({Segment{http::ByteSpan{cut, *end}, 0}});
}

bool SegmentTable::roomUnderCapLocked() const {
  // A second without a byte written: whoever holds a lease is not bringing
  // it, whatever its last rate said.
  constexpr std::chrono::seconds kCapQuiet{1};
  // In a window the pieces are bounded requests, which a cut seldom meets,
  // and one connection alone would leave the link idle for the round trip
  // of each next piece.
  if (cap_ <= 0 || piece_ > 0 || clock_() - moved_ >= kCapQuiet) return true;
  double held = 0;
  for (const entry& e : entries_) {
    if (!e.leased) continue;
    if (e.rate <= 0) return false;
    held += e.rate;
  }
  return held < 0.9 * cap_;
}

std::optional<SegmentTable::Lease> SegmentTable::claimLocked(double rate, double latency) {
  if (rangesEnded_ || !roomUnderCapLocked()) return std::nullopt;
  // The lowest unleased segment with missing bytes: the file fills from the
  // front, so a later stream or a resumed run has fewer holes to walk.
  if (std::optional<std::size_t> free = firstFreeLocked(); free && fitsLocked(*free)) {
    cutLocked(*free);
    return leaseLocked(*free, false, latency);
  }
  return splitLocked(rate, latency);
}

std::optional<std::int64_t> SegmentTable::shareLocked(const entry& e, double owner, double rate,
                                                      double latency) const {
  if (!e.leased || e.seg.Span.Open()) return std::nullopt;
  const std::int64_t most = *e.seg.Span.End - e.granted;
  if (most <= 0) return std::nullopt;
  // In a window every piece is small and its owner soon done: one whose
  // rate is not known yet (a piece just begun, or one so fast it is done
  // before its rate shows) is not split on a guess, which would cost what
  // its connection has in flight past the cut. A slow owner's rate shows
  // within a fraction of a second.
  if (piece_ > 0 && owner <= 0) return std::nullopt;
  const auto rest = static_cast<double>(most);
  if (owner > 0 && rest < owner * std::max(kMinSplitSeconds, latency)) return std::nullopt;
  std::int64_t share = most / 2;
  if (rate > 0 && owner > 0) {
    // The owner brings owner * latency bytes before the claimer's first
    // one; the rest is shared so that both finish together.
    share = static_cast<std::int64_t>((rest - owner * latency) * (rate / (rate + owner)));
  }
  // A claimer that brings the whole rest sooner than its owner takes all of
  // a rest that would leave the owner less than a minimum piece, however
  // small the rest (the time floor above keeps it worth a request): a
  // slower connection finishing a sliver keeps the run waiting on whatever
  // delays that connection.
  if (rate > 0 && owner > 0 && most - share < minPiece_ && latency + rest / rate < rest / owner) {
    return most;
  }
  if (share < minPiece_) return std::nullopt;
  return share;
}

std::optional<SegmentTable::Lease> SegmentTable::splitLocked(double rate, double latency) {
  // None free: split a leased segment. The new segment is the upper part of
  // the bytes not yet granted to its owner; the owner's end moves down to
  // where it starts. A segment of unknown end is never split: there is no
  // upper part to name.
  std::optional<std::size_t> victim;
  std::optional<std::int64_t> share;
  if (piece_ == 0) {
    // The one with the most bytes not yet granted.
    std::int64_t most = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const entry& e = entries_[i];
      if (!e.leased || e.seg.Span.Open()) continue;
      if (std::int64_t rest = *e.seg.Span.End - e.granted; rest > most) {
        most = rest;
        victim = i;
      }
    }
    if (victim) share = shareLocked(entries_[*victim], entries_[*victim].rate, rate, latency);
  } else {
    // The first in byte order that may be split within the window: the
    // front waits for it.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const entry& e = entries_[i];
      if (!e.leased || e.seg.Span.Open() || *e.seg.Span.End > limit_) continue;
      if (victim && entries_[*victim].seg.Span.Begin < e.seg.Span.Begin) continue;
      if (std::optional<std::int64_t> s = shareLocked(e, e.rate, rate, latency)) {
        victim = i;
        share = s;
      }
    }
  }
  if (!victim || !share) return std::nullopt;
  const std::int64_t end = *entries_[*victim].seg.Span.End;
  const std::int64_t cut = end - *share;
  entries_[*victim].seg.Span.End = cut;
  entries_.push_back({Segment{http::ByteSpan{cut, end}, 0}});
  return leaseLocked(entries_.size() - 1, false, latency);
}

bool SegmentTable::claimableLocked() const {
  std::optional<std::size_t> free = firstFreeLocked();
  return free && fitsLocked(*free) && roomUnderCapLocked() && !rangesEnded_;
}

bool SegmentTable::waitingForRoomLocked() const {
  std::optional<std::size_t> free = firstFreeLocked();
  if (!free || fitsLocked(*free)) return false;
  // The window moves only as far as the front can: when a resting segment
  // lies before the free one, no byte lands past it in this pass.
  const std::int64_t next = entries_[*free].seg.Next();
  return std::none_of(entries_.begin(), entries_.end(), [&](const entry& e) {
    return e.resting && e.seg.Missing() && e.seg.Next() < next;
  });
}

std::optional<SegmentTable::Lease> SegmentTable::Claim(double rate, double latency) {
  std::lock_guard lock(mu_);
  return claimLocked(rate, latency);
}

std::optional<SegmentTable::Lease> SegmentTable::AwaitClaim(std::stop_token stop, double rate,
                                                            double latency) {
  // In a window or under a cap, a claim may become possible as the owners'
  // rates become known or move, which no release announces: look again
  // this often.
  constexpr std::chrono::milliseconds kWindowLook{100};
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    if (auto lease = claimLocked(rate, latency)) return lease;
    // Nothing to claim, nobody working and nothing waiting for the window:
    // nothing will become claimable; once ranges are ended, nothing will.
    auto over = [&] { return rangesEnded_ || (leases_ == 0 && !waitingForRoomLocked()); };
    if (over()) return std::nullopt;
    auto ready = [&] { return over() || claimableLocked(); };
    if ((piece_ > 0 || cap_ > 0) && leases_ > 0) {
      released_.wait_for(lock, stop, kWindowLook, ready);
    } else {
      released_.wait(lock, stop, ready);
    }
  }
}

std::optional<std::vector<SegmentTable::Lease>> SegmentTable::DealAbove(std::size_t owner,
                                                                        std::int64_t ownerEnd,
                                                                        int count) {
  std::lock_guard lock(mu_);
  // The cap and the end of ranges hold for a deal as for any claim.
  if (piece_ != 0 || owner >= entries_.size() || rangesEnded_ || !roomUnderCapLocked()) {
    return std::nullopt;
  }
  entry& o = entries_[owner];
  if (!o.leased || !o.seg.Span.End) return std::nullopt;
  std::vector<std::size_t> above;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i == owner || entries_[i].seg.Span.Empty()) continue;
    const entry& e = entries_[i];
    if (e.leased || e.resting || e.seg.Written > 0 || !e.seg.Span.End) return std::nullopt;
    above.push_back(i);
  }
  std::sort(above.begin(), above.end(), [&](std::size_t a, std::size_t b) {
    return entries_[a].seg.Span.Begin < entries_[b].seg.Span.Begin;
  });
  std::int64_t extent = *o.seg.Span.End;
  for (std::size_t i : above) {
    if (entries_[i].seg.Span.Begin != extent) return std::nullopt;
    extent = *entries_[i].seg.Span.End;
  }
  count = std::clamp(count, 0, static_cast<int>(above.size()));
  const std::int64_t cut = std::clamp(ownerEnd, o.granted, extent);
  const std::int64_t each = count > 0 ? (extent - cut) / count : 0;
  if (each == 0) count = 0;
  o.seg.Span.End = count > 0 ? cut : extent;
  std::vector<Lease> dealt;
  std::int64_t at = *o.seg.Span.End;
  for (std::size_t n = 0; n < above.size(); ++n) {
    entry& e = entries_[above[n]];
    if (static_cast<int>(n) >= count) {
      e.seg.Span = http::ByteSpan{extent, extent};
      continue;
    }
    const std::int64_t end = static_cast<int>(n) + 1 == count ? extent : at + each;
    e.seg.Span = http::ByteSpan{at, end};
    dealt.push_back(leaseLocked(above[n]));
    at = end;
  }
  return dealt;
}

SegmentTable::takeOver SegmentTable::takesOverLocked(const entry& e, std::int64_t offset,
                                                     double rate) const {
  if (e.walked || e.from != offset || e.seg.Span.Open()) return takeOver::kNo;
  const std::int64_t brought = e.granted - e.from;
  if (brought > kMaxTakeOverSkip) return takeOver::kNo;
  // A first byte may take twice the latency its claimer expected; once
  // ranges are ended, no answer to a ranged request is worth waiting for.
  const double age = std::chrono::duration<double>(clock_() - e.since).count();
  if (brought == 0) {
    const bool overdue = age >= std::max(kMinSplitSeconds, 2 * e.latency);
    return overdue || rangesEnded_ ? takeOver::kYes : takeOver::kNotYet;
  }
  // A rate not reported yet is read from what came since the first byte
  // was due, once that says something.
  double owner = e.rate;
  if (owner <= 0) {
    const double since = age - e.latency;
    if (since < kMinSplitSeconds) return takeOver::kNotYet;
    owner = static_cast<double>(brought) / since;
  }
  if (rate <= 0) return takeOver::kNo;
  const std::optional<std::int64_t> share = shareLocked(e, owner, rate, 0);
  return share && *share == *e.seg.Span.End - e.granted ? takeOver::kYes : takeOver::kNo;
}

std::optional<SegmentTable::Lease> SegmentTable::walkLocked(std::int64_t offset, double rate,
                                                            bool throughWritten, bool& wait) {
  wait = false;
  // A lease whose owner has every byte of it in hand is walked past, to
  // what follows it.
  std::int64_t at = offset;
  for (;;) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const entry& e) { return e.seg.Span.Contains(at); });
    if (it == entries_.end()) return std::nullopt;
    const std::size_t i = static_cast<std::size_t>(it - entries_.begin());
    entry& e = *it;
    if (e.leased) {
      if (!e.walked && e.from == at && e.seg.Span.End && *e.seg.Span.End == e.granted &&
          *e.seg.Span.End - offset <= kMaxTakeOverSkip) {
        at = *e.seg.Span.End;
        continue;
      }
      const takeOver t = takesOverLocked(e, at, rate);
      wait = t == takeOver::kNotYet;
      if (t != takeOver::kYes || e.granted - offset > kMaxTakeOverSkip) return std::nullopt;
      // The owner's end moves down to what it was granted, as in a split:
      // it writes what it holds and finds its lease over.
      const std::optional<std::int64_t> end = e.seg.Span.End;
      const std::int64_t cut = e.granted;
      e.seg.Span.End = cut;
      entries_.push_back({Segment{http::ByteSpan{cut, end}, 0}});
      const std::size_t taken = entries_.size() - 1;
      cutLocked(taken);
      return leaseLocked(taken, true);
    }
    if (e.seg.Next() > offset && !throughWritten) {
      // Past written bytes only to missing ones close behind them: what a
      // neighbour left. Further on, the bytes read again would cost more
      // than a request of their own.
      const std::optional<std::int64_t> missing = firstMissingFromLocked(offset);
      if (!missing || *missing - offset > kMaxTakeOverSkip) return std::nullopt;
    }
    cutLocked(i);
    return leaseLocked(i, true);
  }
}

std::optional<std::int64_t> SegmentTable::firstMissingFromLocked(std::int64_t offset) const {
  std::optional<std::int64_t> first;
  for (const entry& e : entries_) {
    if (!e.seg.Missing() || (e.seg.Span.End && *e.seg.Span.End <= offset)) continue;
    const std::int64_t at = std::max(e.seg.Next(), offset);
    if (!first || at < *first) first = at;
  }
  return first;
}

std::optional<SegmentTable::Lease> SegmentTable::ClaimAt(std::int64_t offset, double rate,
                                                         bool throughWritten) {
  std::lock_guard lock(mu_);
  bool wait = false;
  return walkLocked(offset, rate, throughWritten, wait);
}

std::optional<SegmentTable::Lease> SegmentTable::AwaitWalk(std::stop_token stop,
                                                           std::int64_t offset, double rate,
                                                           bool throughWritten) {
  // A grant tells no one: how soon an owner's first byte is seen.
  constexpr std::chrono::milliseconds kWalkLook{2};
  // The walk's own bytes wait meanwhile: never longer than this.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(kMinSplitSeconds));
  std::unique_lock lock(mu_);
  for (;;) {
    bool wait = false;
    std::optional<Lease> lease = walkLocked(offset, rate, throughWritten, wait);
    if (lease || !wait || stop.stop_requested() || std::chrono::steady_clock::now() >= until) {
      return lease;
    }
    released_.wait_for(lock, stop, kWalkLook, [] { return false; });
  }
}

void SegmentTable::EndRanges() {
  {
    std::lock_guard lock(mu_);
    rangesEnded_ = true;
  }
  released_.notify_all();
}

bool SegmentTable::RangesEnded() const {
  std::lock_guard lock(mu_);
  return rangesEnded_;
}

bool SegmentTable::Walking() const {
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const entry& e) { return e.leased && e.walked; });
}

void SegmentTable::Window(std::int64_t piece, std::int64_t limit) {
  std::lock_guard lock(mu_);
  piece_ = piece;
  limit_ = limit;
}

bool SegmentTable::Windowed() const {
  std::lock_guard lock(mu_);
  return piece_ > 0;
}

void SegmentTable::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void SegmentTable::Cap(double rate, Clock clock) {
  std::lock_guard lock(mu_);
  cap_ = rate;
  clock_ = std::move(clock);
  moved_ = clock_();
}

void SegmentTable::MoveLimit(std::int64_t limit) {
  {
    std::lock_guard lock(mu_);
    if (limit <= limit_) return;
    limit_ = limit;
  }
  released_.notify_all();
}

std::int64_t SegmentTable::Grant(std::size_t segment, std::int64_t upTo, double rate) {
  std::lock_guard lock(mu_);
  entry& e = entries_[segment];
  if (rate > 0) e.rate = rate;
  std::int64_t limit = e.seg.Span.End ? std::min(upTo, *e.seg.Span.End) : upTo;
  e.granted = std::max(e.granted, limit);
  return limit;
}

void SegmentTable::AddWritten(std::size_t segment, std::int64_t n) {
  std::lock_guard lock(mu_);
  if (cap_ > 0 && n > 0) moved_ = clock_();
  entries_[segment].seg.Written += n;
  total_.fetch_add(n, std::memory_order_relaxed);
}

void SegmentTable::Release(std::size_t segment, bool rest) {
  {
    std::lock_guard lock(mu_);
    entry& e = entries_[segment];
    if (!e.leased) return;
    e.leased = false;
    e.resting = rest;
    e.granted = e.seg.Next();
    --leases_;
  }
  released_.notify_all();
}

void SegmentTable::NewPass() {
  std::lock_guard lock(mu_);
  for (entry& e : entries_) e.resting = false;
}

std::optional<std::int64_t> SegmentTable::EndOf(std::size_t segment) const {
  std::lock_guard lock(mu_);
  return entries_[segment].seg.Span.End;
}

std::optional<std::int64_t> SegmentTable::Extent() const {
  std::lock_guard lock(mu_);
  std::int64_t end = 0;
  for (const entry& e : entries_) {
    if (!e.seg.Span.End) return std::nullopt;
    end = std::max(end, *e.seg.Span.End);
  }
  return end;
}

std::optional<std::int64_t> SegmentTable::FirstMissing() const {
  std::lock_guard lock(mu_);
  std::optional<std::int64_t> first;
  for (const entry& e : entries_) {
    if (e.seg.Missing() && (!first || e.seg.Next() < *first)) first = e.seg.Next();
  }
  return first;
}

std::optional<std::int64_t> SegmentTable::StreamEnd(std::int64_t from) const {
  for (const http::ByteSpan& w : WrittenSpans()) {
    if (*w.End <= from) continue;
    const std::int64_t begin = std::max(w.Begin, from);
    if (begin > from && *w.End - begin > kMaxTakeOverSkip) return begin;
  }
  return std::nullopt;
}

std::int64_t SegmentTable::Ungranted() const {
  std::lock_guard lock(mu_);
  std::int64_t left = 0;
  for (const entry& e : entries_) {
    if (!e.seg.Span.End) return std::numeric_limits<std::int64_t>::max();
    const std::int64_t from = e.leased ? std::max(e.granted, e.seg.Next()) : e.seg.Next();
    left += std::max<std::int64_t>(*e.seg.Span.End - from, 0);
  }
  return left;
}

void SegmentTable::SetLength(std::int64_t length) {
  std::lock_guard lock(mu_);
  for (entry& e : entries_) {
    // Written bytes are never given up: they are on disk.
    const std::int64_t end = e.seg.Span.End ? std::min(*e.seg.Span.End, length) : length;
    e.seg.Span.End = std::max(end, e.seg.Next());
  }
}

bool SegmentTable::Complete() const {
  std::lock_guard lock(mu_);
  return std::none_of(entries_.begin(), entries_.end(),
                      [](const entry& e) { return e.seg.Missing(); });
}

std::vector<SegmentTable::Segment> SegmentTable::Segments() const {
  std::lock_guard lock(mu_);
  std::vector<Segment> out;
  out.reserve(entries_.size());
  for (const entry& e : entries_) out.push_back(e.seg);
  std::sort(out.begin(), out.end(),
            [](const Segment& a, const Segment& b) { return a.Span.Begin < b.Span.Begin; });
  return out;
}

std::vector<http::ByteSpan> SegmentTable::WrittenSpans() const {
  std::vector<http::ByteSpan> spans;
  for (const Segment& s : Segments()) {
    if (s.Written == 0) continue;
    http::ByteSpan span{s.Span.Begin, s.Next()};
    if (!spans.empty() && spans.back().End == span.Begin) {
      spans.back().End = span.End;
    } else {
      spans.push_back(span);
    }
  }
  return spans;
}

std::vector<SegmentTable::Segment> ResumeSegments(const std::vector<http::ByteSpan>& plan,
                                                  const std::vector<http::ByteSpan>& written) {
  std::vector<SegmentTable::Segment> out;
  for (const http::ByteSpan& span : plan) {
    if (span.Empty()) continue;
    const std::int64_t end = *span.End;
    std::int64_t pos = span.Begin;
    // The first span that ends past pos.
    auto it = std::upper_bound(written.begin(), written.end(), pos,
                               [](std::int64_t p, const http::ByteSpan& s) { return p < *s.End; });
    while (pos < end) {
      std::int64_t done = pos;  // written bytes run from pos to done
      if (it != written.end() && it->Begin <= pos) {
        done = std::min(*it->End, end);
        ++it;
      }
      // The missing bytes that follow, up to the next span or the span's end.
      const std::int64_t next = it != written.end() ? std::min(it->Begin, end) : end;
      const std::int64_t segEnd = std::max(next, done);
      out.push_back({http::ByteSpan{pos, segEnd}, done - pos});
      pos = segEnd;
    }
  }
  return out;
}

std::vector<http::ByteSpan> MergeCloseHoles(const std::vector<http::ByteSpan>& written,
                                            std::int64_t extent, std::int64_t minSpan) {
  std::vector<http::ByteSpan> kept;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const http::ByteSpan& s = written[i];
    const bool holeBefore = s.Begin > (i == 0 ? 0 : *written[i - 1].End);
    const bool holeAfter = *s.End < (i + 1 < written.size() ? written[i + 1].Begin : extent);
    if (holeBefore && holeAfter && *s.Size() < minSpan) continue;
    kept.push_back(s);
  }
  return kept;
}

}  // namespace schedule
