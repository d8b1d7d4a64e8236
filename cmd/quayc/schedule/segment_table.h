// The books of one download: the file's byte space as segments, how much of
// each is on disk, and which worker holds a lease on which. No network and no
// file here. Thread-safe: every member takes the table's mutex, except
// Total(), which reads one atomic so the reporter never waits for a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "cmd/quayc/http/byte_span.h"

namespace schedule {

class SegmentTable {
 public:
  // A split never hands out less than this, so a connection is not opened
  // for a piece that takes less time to fetch than to ask for.
  static constexpr std::int64_t kDefaultMinPiece = 1 << 20;
  // An owner whose rate says it will have its rest within this time is not
  // split (see Claim).
  static constexpr double kMinSplitSeconds = 0.1;
  // One segment: Span, of which the first Written bytes are on disk. Its
  // missing bytes are always its tail. Only the last segment of a file of
  // unknown length has an open span.
  struct Segment {
    http::ByteSpan Span;
    std::int64_t Written = 0;
    friend bool operator==(const Segment&, const Segment&) = default;
    // The first byte not on disk.
    std::int64_t Next() const { return Span.Begin + Written; }
    // Some of it is not on disk (an open segment always has bytes missing).
    bool Missing() const { return !Span.End || Next() < *Span.End; }
  };

  // What a claim hands out: the segment and the first byte its owner writes.
  // The lease's end is not fixed: it is read through Grant, because a split
  // may move it down while the owner works.
  struct Lease {
    std::size_t Segment = 0;
    std::int64_t From = 0;
    friend bool operator==(const Lease&, const Lease&) = default;
  };

  // Segments from the plan's spans in plan order (empty spans make none).
  explicit SegmentTable(const std::vector<http::ByteSpan>& plan,
                        std::int64_t minPiece = kDefaultMinPiece);
  // Segments as given, for a download that resumes: each segment's written
  // bytes must be a prefix of it.
  static std::unique_ptr<SegmentTable> Restore(std::vector<Segment> segments,
                                               std::int64_t minPiece = kDefaultMinPiece);
  SegmentTable(const SegmentTable&) = delete;
  SegmentTable& operator=(const SegmentTable&) = delete;

  // The first unleased segment (in byte order) with missing bytes; when none
  // is left, a split of the leased segment with the most bytes not yet
  // granted to its owner: the claimer takes the upper part of those bytes,
  // when that part is at least the minimum piece. The part is half of them
  // while either rate is unknown (0); otherwise it is what lets both finish
  // at the same time, the claimer's first byte coming latency seconds after
  // the split: in proportion to the claimer's rate against the owner's, of
  // the bytes the owner would not have brought by then. A slow connection
  // that took half of a fast one's bytes would keep the run waiting for it.
  // A claimer that would bring all of a rest sooner than its owner takes it
  // all when it would leave the owner less than the minimum piece, even a
  // rest smaller than the minimum piece. An owner whose known rate brings
  // its rest within kMinSplitSeconds, or before the claimer's first byte
  // could come, is left to finish it: a split costs what the server has
  // already sent past the cut on the owner's connection (which closes
  // there), and the claimer a new request, for less than that time saved.
  // Nothing when neither is possible.
  // rate is the claimer's own in bytes per second, 0 when unknown; latency
  // how long its next request waits for a first byte, in seconds, 0 when
  // unknown.
  std::optional<Lease> Claim(double rate = 0, double latency = 0);
  // Like Claim, but when nothing can be claimed while leases are still held
  // or bytes wait for the window to move, waits until a lease is released
  // (its missing bytes may become claimable) or the window moves. Nothing
  // once no lease is held and nothing is claimable or waits for the window,
  // or on stop.
  std::optional<Lease> AwaitClaim(std::stop_token stop, double rate = 0, double latency = 0);
  // The first deal of a fresh download, whose table is still as its plan
  // made it: every segment but owner's is free, holds nothing written and
  // lies above owner's, and together they reach from its end to the end of
  // the file without a gap. Then owner's segment ends at ownerEnd instead
  // (never below what its owner was granted, nor past the file), the bytes
  // above it become count segments of equal size (count at most the free
  // segments there were; those left over become empty), and the new ones
  // are leased, in byte order. Nothing, and nothing changes, when the table
  // is otherwise or a window is set.
  std::optional<std::vector<Lease>> DealAbove(std::size_t owner, std::int64_t ownerEnd, int count);
  // The segment that holds offset, for a sequential body that walks the
  // file in order (the probe's, a stream's): its answer is already flowing,
  // so no request is made for it. A segment that rests (its request moved
  // nothing in this pass) is walked all the same: resting only keeps
  // servers from being asked for it again now. With throughWritten unset,
  // nothing when bytes at offset are on disk already (a walk that need not
  // read them again), unless missing bytes follow within kMaxTakeOverSkip
  // (what a neighbour left behind); otherwise the lease starts past them
  // and the walker reads and drops them. A segment that another worker
  // holds, whose lease starts at offset, is taken over when that owner is
  // in the way: when it has brought nothing since it was leased, for
  // kMinSplitSeconds and twice the latency its claim expected (its request
  // is overdue, or its answer was refused and it is about to give the lease
  // back), or when, by the split rule with no latency (the walker's bytes
  // are flowing already), the walker would take all of the owner's rest:
  // an owner far slower than it (a rate the owner has not reported yet is
  // read as what it brought since its first byte was due). A connection
  // that trickles would otherwise end the one stream that brings the file,
  // and the run would take as long as the trickle. The owner's lease then
  // ends at what it was granted, and the walker's starts there: it drops
  // the few bytes below, which the owner has in hand; a lease whose owner
  // has all of it in hand is walked past. Never another walker's lease, nor
  // one of more than kMaxTakeOverSkip bytes in its owner's hands, which the
  // walker would read again. Otherwise nothing, as past the end. rate is
  // the walker's own in bytes per second, 0 while unknown. In a window (see
  // Window) the lease is cut to a piece too, and may reach past the
  // window's end: such a reader waits at the output instead.
  std::optional<Lease> ClaimAt(std::int64_t offset, double rate = 0, bool throughWritten = false);
  static constexpr std::int64_t kMaxTakeOverSkip = 256 << 10;
  // Like ClaimAt, but an owner too young to be judged (see ClaimAt) is
  // waited for, kMinSplitSeconds at most, while the walk's own bytes wait:
  // its lease given back (a refused answer) or old enough to be taken over
  // lets the walk on; bytes that show it fast, or the wait's end, end the
  // walk there. A walk that ended before a refused answer gave its lease
  // back would leave the rest to a later request, which reads again what
  // this one had brought. Nothing on stop.
  std::optional<Lease> AwaitWalk(std::stop_token stop, std::int64_t offset, double rate = 0,
                                 bool throughWritten = false);

  // No more ranged requests are worth making (the server ignores Range, or
  // its back ends answer with other versions): from now on no claim is
  // handed out, free or split, and waiting claimers wake and end; a first
  // deal deals nothing. A walk goes on (see ClaimAt) and takes over at once
  // any lease whose owner has brought nothing; owners that bring bytes
  // finish their leases.
  void EndRanges();
  bool RangesEnded() const;
  // A sequential body walking the file holds a lease (see ClaimAt).
  bool Walking() const;

  // Claims for an output written in order, which holds the bytes past its
  // front in memory up to limit, the end of its window: from now on a
  // claim hands out at most piece bytes of a free segment (cutting it
  // there) and only when they end at or below limit, so a worker never
  // waits at the output for room. When nothing free fits, Claim splits the
  // first leased segment in byte order that the split rules allow and that
  // ends within the window: the front is the first thing an idle worker
  // helps with. In a window an owner whose rate is not known yet is not
  // split. Segments of unknown end are left as they are. Call before the
  // first claim.
  void Window(std::int64_t piece, std::int64_t limit);
  bool Windowed() const;
  // The run's receive rate is capped at rate bytes per second (-limit-rate):
  // from now on no lease is handed out, free segment or split, while the
  // leases held bring 90% of the cap together, or while the rate of one of
  // them is not known yet, unless no byte has been written for a second by
  // clock (a connection that stalled). More connections could not make
  // such a download sooner, and a cut would cost what the server has
  // queued past it, which under a cap is the whole of its socket buffers,
  // since the reader takes its bytes no faster than the cap lets it. Claims
  // that wait look again every tenth of a second, as the rates move. Not in
  // a window, whose pieces are bounded requests. Call before the first
  // claim.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void Cap(double rate, Clock clock = std::chrono::steady_clock::now);
  // The clock leases are timed by (see ClaimAt), for tests; Cap sets it
  // too. Call before the first claim.
  void SetClock(Clock clock);
  // The window's end moved up to limit (a lower one changes nothing):
  // claims waiting for room look again.
  void MoveLimit(std::int64_t limit);

  // The owner of a lease asks how far it may take bytes: the returned
  // exclusive limit is min(upTo, the segment's current end, if known). A split never
  // moves the end below a limit already granted. A limit equal to the
  // owner's position means the lease is finished. rate, when above 0, is the
  // owner's current rate in bytes per second, which later splits weigh.
  std::int64_t Grant(std::size_t segment, std::int64_t upTo, double rate = 0);
  // n more bytes of the lease's segment are on disk.
  void AddWritten(std::size_t segment, std::int64_t n);
  // The owner gives the lease back; bytes it did not write stay missing and
  // can be claimed again from the first of them. A segment given back with
  // rest set (its request failed without moving a byte) is not handed out
  // again before NewPass, so a failing server is not asked again and again.
  void Release(std::size_t segment, bool rest = false);
  // A new pass: resting segments may be claimed again.
  void NewPass();

  // The current end of a segment (exclusive; nullopt while unknown).
  std::optional<std::int64_t> EndOf(std::size_t segment) const;
  // The end of the last segment: the length the table covers; nullopt while
  // it is not known.
  std::optional<std::int64_t> Extent() const;
  // The first byte not on disk, if any (a stream starts there).
  std::optional<std::int64_t> FirstMissing() const;
  // Where a stream from from should end (exclusive): at the first stretch
  // on disk past it longer than kMaxTakeOverSkip, which it would otherwise
  // read again; nothing when none follows (to the end).
  std::optional<std::int64_t> StreamEnd(std::int64_t from) const;

  // Bytes not on disk that no owner has been granted yet: what more
  // connections could still share out, by claims and splits. A segment of
  // unknown end counts as the most there is.
  std::int64_t Ungranted() const;

  // A stream of unknown length ended at length: no segment reaches past it.
  void SetLength(std::int64_t length);

  // Bytes on disk. Lock-free; relaxed, as a report needs only an untorn value.
  std::int64_t Total() const { return total_.load(std::memory_order_relaxed); }
  // True when every byte of a known length is on disk.
  bool Complete() const;
  // The segments as they stand, in byte order.
  std::vector<Segment> Segments() const;
  // The written bytes as sorted, merged spans (all closed).
  std::vector<http::ByteSpan> WrittenSpans() const;

 private:
  struct entry {
    Segment seg;
    bool leased = false;
    bool resting = false;
    bool walked = false;  // leased by a walk (ClaimAt)
    double rate = 0;      // the owner's last reported rate, bytes per second
    // The owner may take bytes up to here; a split cuts at or above it.
    std::int64_t granted = 0;
    std::int64_t from = 0;                          // the lease's first byte
    std::chrono::steady_clock::time_point since{};  // when it was leased
    double latency = 0;  // how long its request was to wait for a first byte, seconds
  };

  explicit SegmentTable(std::int64_t minPiece) : minPiece_(minPiece) {}
  std::optional<Lease> claimLocked(double rate, double latency);
  std::optional<Lease> splitLocked(double rate, double latency);
  // The bytes a claimer of rate and latency would take from the top of e,
  // whose owner brings owner bytes a second (0: unknown), by the split rules
  // (see Claim); nothing when e may not be split.
  std::optional<std::int64_t> shareLocked(const entry& e, double owner, double rate,
                                          double latency) const;
  // Whether a walker of rate at offset takes over e's lease (see ClaimAt);
  // kNotYet: not now, but it may once the owner's lease is older.
  enum class takeOver { kNo, kNotYet, kYes };
  takeOver takesOverLocked(const entry& e, std::int64_t offset, double rate) const;
  // The first byte not on disk at or past offset.
  std::optional<std::int64_t> firstMissingFromLocked(std::int64_t offset) const;
  // ClaimAt under the lock; wait: a young owner that has brought nothing
  // stands in the way (see AwaitWalk).
  std::optional<Lease> walkLocked(std::int64_t offset, double rate, bool throughWritten,
                                  bool& wait);
  Lease leaseLocked(std::size_t i, bool walked = false, double latency = 0);
  // Cuts entry i at Next() + piece when a window is set and it reaches
  // further (a new free segment takes the rest).
  void cutLocked(std::size_t i);
  // The first unleased, unresting segment with missing bytes, in byte order.
  std::optional<std::size_t> firstFreeLocked() const;
  // Whether the free segment i may be claimed now (within the window).
  bool fitsLocked(std::size_t i) const;
  bool claimableLocked() const;
  // Under a cap: the leases held leave room for another (see Cap).
  bool roomUnderCapLocked() const;
  // Free bytes wait for the window to move, which it may: no resting
  // segment holds the front back.
  bool waitingForRoomLocked() const;

  const std::int64_t minPiece_;
  mutable std::mutex mu_;
  // Notified on every release, so waiting claimers look again.
  std::condition_variable_any released_;
  std::vector<entry> entries_;  // guarded by mu_; never shrinks, so indexes stay valid
  std::size_t leases_ = 0;      // guarded by mu_
  // The window of an output written in order (see Window); piece_ 0: none.
  // Guarded by mu_.
  std::int64_t piece_ = 0;
  std::int64_t limit_ = 0;
  // The cap on the run's rate (see Cap), 0 for none; its clock and when a
  // byte was last written. Guarded by mu_.
  double cap_ = 0;
  Clock clock_ = std::chrono::steady_clock::now;
  std::chrono::steady_clock::time_point moved_{};
  bool rangesEnded_ = false;  // see EndRanges; guarded by mu_
  std::atomic<std::int64_t> total_{0};
};

// The segments of a resumed download: the plan's closed spans, each cut
// where the written spans (sorted, merged, closed) begin and end, so that
// every segment's written bytes are a prefix of it, as
// SegmentTable::Restore asks.
std::vector<SegmentTable::Segment> ResumeSegments(const std::vector<http::ByteSpan>& plan,
                                                  const std::vector<http::ByteSpan>& written);

// Written bytes between two missing stretches that are fetched again
// rather than asked around: below this, fetching them costs less than the
// round trip of a request of their own on any link worth splitting over.
inline constexpr std::int64_t kMinResumedSpan = 64 << 10;

// The written spans (sorted, merged) of a file of extent bytes, less every
// span shorter than minSpan that lies between two missing stretches: those
// stretches are then fetched as one, so a state full of small holes costs a
// few requests rather than one per hole. Its bytes are fetched again.
std::vector<http::ByteSpan> MergeCloseHoles(const std::vector<http::ByteSpan>& written,
                                            std::int64_t extent,
                                            std::int64_t minSpan = kMinResumedSpan);

}  // namespace schedule
