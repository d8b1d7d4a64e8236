// FirstLeases: the first leases of the connections a pass opens while its
// probe waits for the head. Those connections connect (TCP, TLS) as soon as
// the probe's connection is made, so the server still sees the probe's
// first, and then wait for the probe's decision: their first ranged
// requests leave the moment the length is known, or a moment later on a
// long link (see Offer). Starting one round trip after the probe costs
// nothing, as the probe's answer is a round trip further away still. The
// probe's thread offers the deal once it has decided the run and deals it
// at once on a short link; on a long one the first waiting connection to
// take its lease deals them all, in plain code from inside libcurl's
// pre-request callback (the one point between a connection made and its
// request sent). Each copies its own out. Made
// by the run loop before the pass's threads and destroyed after they are
// joined: a lease dealt and never taken (its connection stopped before it
// was made) goes back to the table then. Thread-safe; lock order: its
// mutex, then the table's, then the probe's flow's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "cmd/quayc/schedule/segment_table.h"

namespace schedule {

// What the probe's body has brought so far: told by the probe's thread as
// its bytes arrive, read by the connection that deals the first leases.
// Thread-safe: one writer, any readers, under a mutex of its own (a lock
// per piece the probe's body brings, until its body ends).
class ProbeFlow {
 public:
  using Clock = std::chrono::steady_clock;

  // The probe's thread only.
  void Arrived(std::int64_t n, Clock::time_point now);
  // Bytes of the body so far: the body starts at byte 0, so this is also
  // where the probe is.
  std::int64_t Bytes() const;
  // The body's rate in bytes per second at now; 0 until it has been
  // measured over at least least. A link that paces its bytes hands them
  // over in bursts, and TLS in whole records, so the bytes of the latest
  // burst came early and those of a burst half-arrived are not all in yet:
  // the rate is that of the bursts before the latest, between the first's
  // start and the latest's. Exact for bursts at a steady period, wherever in
  // a burst it is read; a smooth flow is cut into bursts of kBurstSpan.
  // While those starts are less than least apart (bursts further apart, a
  // late one), it is the bytes after the first piece over the time since
  // that piece came: rougher, but a lead nearly right beats none.
  double Rate(Clock::duration least, Clock::time_point now) const;

  // A burst ends at a gap of kBurstGap between pieces, or once it spans
  // kBurstSpan.
  static constexpr Clock::duration kBurstGap = std::chrono::milliseconds(1);
  static constexpr Clock::duration kBurstSpan = std::chrono::milliseconds(2);

 private:
  mutable std::mutex mu_;
  // Guarded by mu_: all bytes, those of the first piece and those before
  // the latest burst, when the first burst and the latest began, and the
  // last piece's arrival.
  std::int64_t bytes_ = 0;
  std::int64_t firstPiece_ = 0;
  std::int64_t beforeBurst_ = 0;
  std::optional<Clock::time_point> firstAt_;
  Clock::time_point burstAt_{};
  Clock::time_point lastAt_{};
};

// How the bytes from the probe's position to the end of the file are
// shared: the waiting connections' first bytes come a round trip after
// their requests leave, and by then the probe has brought lead bytes more;
// at equal rates all finish together when each of them takes
// (rest - lead) / (others + 1) and the probe the remainder. A connection
// whose share would be less than minShare is not used (none, when the
// probe brings the rest before another's first byte could come).
struct FirstShares {
  std::int64_t Probe = 0;  // bytes from the probe's position on
  std::int64_t Each = 0;   // bytes of each other connection's first lease
  int Others = 0;          // connections used
  friend bool operator==(const FirstShares&, const FirstShares&) = default;
};
inline constexpr std::int64_t kMinFirstShare = 256 << 10;
FirstShares ShareFirst(std::int64_t rest, std::int64_t lead, int others,
                       std::int64_t minShare = kMinFirstShare);

class FirstLeases {
 public:
  // What one waiting connection is dealt.
  struct Dealt {
    // Its first lease.
    std::optional<SegmentTable::Lease> Lease;
    // Without a lease: the run is fetched in ranges all the same, so its
    // worker claims work like any other; otherwise the probe needs no help
    // (a small file, a stream, a failed probe) and the connection closes
    // unused.
    bool WorkOn = false;
  };

  // The deal the probe's thread offers once the run is decided.
  struct Offer {
    // The segment the probe's body fills from byte 0, if it does: the deal
    // shares the rest between it and the waiting connections by ShareFirst.
    // Without one (a resumed run whose first bytes are on disk), or when
    // the table no longer has the shape a fresh plan gives it, the waiting
    // connections take the next free segments in turn.
    std::optional<std::size_t> Owner{};
    // How many connections wait.
    int Others = 0;
    // How long the probe's request waited for its answer once it had left:
    // what a waiting connection's request will wait. Zero when unknown.
    std::chrono::steady_clock::duration RoundTrip{};
    // The probe's body, whose rate gives the lead; none: no lead.
    const ProbeFlow* Flow = nullptr;
  };

  // How long the deal waits after the offer to learn the probe's rate: an
  // eighth of the round trip, within 2 to 25 ms, and nothing below a round
  // trip of 4 ms, where what the probe brings in a round trip is too little
  // to weigh. The waiting connections' first bytes come that much later,
  // which costs the run about half of it.
  static std::chrono::steady_clock::duration DealDelay(std::chrono::steady_clock::duration rtt);

  FirstLeases() = default;
  FirstLeases(const FirstLeases&) = delete;
  FirstLeases& operator=(const FirstLeases&) = delete;
  // Gives back what was dealt and not taken.
  ~FirstLeases();

  // The probe's connection is made: the others may connect.
  void Open();
  // A connection's wait before it connects: true once the probe's
  // connection is made, false when the probe ended before it was (or on a
  // stop): then no other connection is opened.
  bool AwaitOpen(std::stop_token stop);

  // The probe's thread, once the run is decided: the waiting connections
  // are dealt leases of table (see Offer): at once when the deal does not
  // wait for the probe's rate (see DealDelay), else by the first of them to
  // take one once the delay is over. Those that come after the last work on
  // when workOn is set. Only the first offer counts.
  void Deal(SegmentTable& table, Offer offer, bool workOn);
  // No lease for anyone, and no work: the probe needs no help or failed.
  // After an offer not dealt yet (the probe's body ended first), no lease
  // is dealt; the connections work on if the offer said so.
  void Close();
  // A waiting connection's turn, once per connection: waits for the offer
  // and deals it if nobody has. On a stop before the deal, nothing.
  Dealt Take(std::stop_token stop);

 private:
  void dealLocked();

  std::mutex mu_;
  std::condition_variable_any changed_;
  // Guarded by mu_.
  bool opened_ = false;
  bool done_ = false;
  bool workOn_ = false;
  SegmentTable* table_ = nullptr;
  // Offered and not yet dealt; dealt no sooner than dealAt_.
  std::optional<Offer> offer_;
  std::chrono::steady_clock::time_point dealAt_{};
  std::deque<SegmentTable::Lease> leases_;
};

}  // namespace schedule
