// StallWatch: one pass's watch over its connections for stalls, and the rule
// that decides one. Each worker holds a Line for its life in the pass; the
// transfer of its current request reports arrivals to it and asks it, while
// nothing arrives, whether to give up. A connection has stalled when it has
// brought nothing for longer than the rule allows while another connection
// could take its work: one that has brought bytes since this one went
// quiet, or one that has brought bytes before and now waits for work. When every connection is
// quiet, none is given up: the network or the server is down as a whole, and libcurl's low-speed
// limit (-stall) is the last resort, as for a single connection. Thread-safe: a line is written by
// its worker's thread alone (atomics) and read by the other lines' threads under the watch's mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quayc/http/byte_span.h"
#include "cmd/quayc/transfer/watch.h"

namespace schedule {

// What the watch knows of one connection when it asks whether it stalled.
struct StallSigns {
  // Nothing has arrived on it for this long (since its request began or its
  // last bytes).
  std::chrono::steady_clock::duration Quiet{};
  // The longest wait for bytes that ended with bytes, on any connection of
  // the pass (the wait for a request's first byte included).
  std::chrono::steady_clock::duration LongestGap{};
  // Another connection has brought bytes since this one went quiet, or has
  // brought bytes before and now waits for work.
  bool OthersCanTake = false;
  // Connections given up since any connection of the pass last brought a
  // byte.
  int Fruitless = 0;
  // The pass's round trip: of the shortest waits for a request's first
  // byte each connection has seen, the longest (the slowest path's); zero
  // while none is known.
  std::chrono::steady_clock::duration RoundTrip{};
};

// The rule: a connection has stalled once it has brought nothing for
// GapFactor times the longest wait a connection of the pass saw end with
// bytes, and never sooner than the floor, while another could take its
// work. The floor is FloorTrips of the pass's round trips, and never less
// than Floor. The time doubles for every connection given up since the pass
// last brought a byte (at most MaxDoublings times), so replacements that
// bring nothing either are not made again and again.
//
// The limit follows the connections' own gaps and round trips rather than
// a fixed time: a healthy connection's wait for bytes ranges from a
// millisecond on a local network to seconds for a new TLS connection over a
// satellite link, and one fixed time would either wait out a stall far too
// long on the first or keep replacing healthy connections on the second.
// Floor lets a lost segment's retransmission pass (Linux waits at least
// 0.2 s, and a round trip more for it to arrive) and keeps a busy machine's
// pauses from looking like stalls; a connection that brings bytes at all
// shows gaps of its own, which raise the limit as they are seen.
struct StallRule {
  std::chrono::steady_clock::duration Floor = std::chrono::milliseconds(300);
  int FloorTrips = 8;
  int GapFactor = 4;
  int MaxDoublings = 5;

  // How long a connection may bring nothing.
  std::chrono::steady_clock::duration Limit(
      std::chrono::steady_clock::duration longestGap, int fruitless,
      std::chrono::steady_clock::duration roundTrip = {}) const;
  bool Stalled(const StallSigns& s) const;
};

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StallWatch(StallRule rule = {}) : rule_(rule) {}
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // One worker's connection, and those that take its place, for the
  // worker's life in the pass. Its Watch calls come from the worker's
  // thread only.
  class Line final : public transfer::Watch {
   public:
    // Joins watch as connection number (1 is the probe's).
    Line(StallWatch& watch, int number);
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() override;

    int Number() const { return number_; }
    // How long nothing has arrived, as of now.
    Clock::duration Quiet(Clock::time_point now) const;
    // How long the last request that brought bytes waited for its first
    // ones (its connection's handshakes included when it made one); zero
    // until one has. Its worker's next request is likely to wait as long,
    // which a claim weighs. The worker's thread only.
    Clock::duration FirstByte() const { return firstByte_; }

    void Began(Clock::time_point now) override;
    void Arrived(Clock::time_point now) override;
    bool Stalled(Clock::time_point now) override;
    void Ended() override;

   private:
    friend class StallWatch;

    StallWatch& watch_;
    const int number_;
    // Written by the worker's thread only and read by the others with
    // relaxed order: each is a value on its own, and no decision needs an
    // order between them (a stale one delays a decision by one look).
    std::atomic<Clock::rep> since_{0};  // quiet since: the request's start or its last bytes
    std::atomic<Clock::rep> arrived_;   // its last bytes; the clock's minimum when none
    std::atomic<Clock::rep> longestGap_{0};
    // The shortest wait for a request's first byte; 0 until one came.
    std::atomic<Clock::rep> shortestFirst_{0};
    std::atomic<bool> busy_{false};  // a request is under way
    // The worker's thread only: when the request began, and whether its
    // first bytes are still awaited.
    Clock::time_point began_{};
    bool awaiting_ = false;
    Clock::duration firstByte_{};
  };

  const StallRule& Rule() const { return rule_; }

 private:
  StallSigns signsLocked(const Line& line, Clock::time_point now) const;

  const StallRule rule_;
  mutable std::mutex mu_;
  std::vector<const Line*> lines_;  // guarded by mu_
  // Connections given up since a line last saw bytes arrive; relaxed, a
  // count on its own.
  std::atomic<int> fruitless_{0};
};

// The info line of a stall: which connection, how long it brought nothing,
// and where its bytes went: those it held, written to the file; the rest of
// its range (none when others took all of it), left to the other
// connections. "connection 2 stalled (nothing for 1.2s): 96.00KB it held
// written, bytes 4194304-8388607 left to the other connections; a new
// connection takes its place".
std::string StallText(int number, std::chrono::steady_clock::duration quiet, std::int64_t held,
                      std::optional<http::ByteSpan> rest);

}  // namespace schedule
