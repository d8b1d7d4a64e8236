// Growth: the count of a pass's connections under -max-connections. Each
// range worker of the pass holds a Seat; the controller, periodic work on a
// thread of its own that the run loop owns for the pass (from the hand-over
// on, like the saver), calls Tick every kGrowthTick: it reads what the seats
// and the table show, asks the growth rule (schedule::GrowthRule) and
// carries out what it says, in plain code on that thread: opens range
// workers, which join the running split as a replacement connection does;
// retires connections, each once its lease is done; swaps a slow one's
// connection for a new one, once it has written what it held and given the
// rest of its range back.
// Thread-safe: a seat is written by its worker's thread (atomics, and its
// stop source under the seat's mutex) and read by the controller; the
// growth's mutex guards the seats, the refusals and the server's hold.
// Lock order: the growth's mutex, then a seat's; the table's is never held
// with either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quayc/schedule/growth_rule.h"
#include "cmd/quayc/schedule/segment_table.h"

namespace quayc {

// How often the controller looks: the rule's window is a few hundred
// milliseconds, and a look costs a few atomics and the table's lock.
inline constexpr std::chrono::milliseconds kGrowthTick{50};

class Growth {
 public:
  using Clock = std::chrono::steady_clock;
  // Starts range worker number of the pass; false when the pass is over.
  using Open = std::function<bool(int number)>;

  // A pass that starts with start connections (numbered 1 to start) and
  // may run up to ceiling.
  Growth(int start, int ceiling, schedule::GrowthTuning tuning = {});
  Growth(const Growth&) = delete;
  Growth& operator=(const Growth&) = delete;

  // One range worker's place in the count, for its life in the pass. Its
  // members are called by that worker's thread.
  class Seat {
   public:
    // Joins growth as connection number.
    Seat(Growth& growth, int number);
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat();

    int Number() const { return number_; }
    // The stop token of the worker's next claim, wait or request: pass's,
    // which the rule may also stop to retire or swap this connection.
    std::stop_token Step(std::stop_token pass);
    // The worker's request is under way (true), or it claims or waits.
    void InRequest(bool on);
    // While on, the rule never swaps this connection: the probe's body,
    // which the rule's steps do not stop since it may turn into the run's
    // one stream. It may still be retired, once the body is done.
    void Keep(bool on) { kept_.store(on, std::memory_order_relaxed); }
    // The rule closed this connection: its worker ends before its next
    // claim, its lease done.
    bool Retired() const { return retired_.load(std::memory_order_acquire); }
    // The rule ended this connection's request to swap it for a new one;
    // true once per swap.
    bool TakeSwap() { return swap_.exchange(false, std::memory_order_acq_rel); }
    // n bytes of an answer's body arrived.
    void Arrived(std::int64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
    // How long the connection's last request waited for its answer.
    void RoundTrip(Clock::duration rt);
    // With one source: the server refused this connection before it
    // brought a byte (why:
    // "HTTP 503 Service Unavailable", "a connection reset"). True while
    // another connection works: this worker ends, its bytes go back to the
    // table, and the ceiling comes down to the connections that work.
    // False when none does, or this one has brought bytes before: the
    // worker goes on as without growth.
    bool Refused(const std::string& why);
    // With many sources: the connection asks source from now on; what it
    // brought before is not work for that source.
    void Asks(int source);
    // With many sources, a refusal is its source's (see Sources::Refused):
    // the connections to source that work, this one aside, when source
    // refused this connection before it brought a byte from it. 0 when
    // none works, or this one has brought bytes from source before: the
    // worker goes on as without growth. The worker does not end: it asks
    // another source with room, so the seat stays in the count.
    int RefusedBy(int source) const;
    // The server asked for no new request for wait (Retry-After, or a
    // RateLimit field with no quota left): no growth meanwhile.
    void Hold(std::chrono::seconds wait);

   private:
    friend class Growth;
    Growth& growth_;
    const int number_;
    // Written by the worker's thread, read by the controller's: relaxed,
    // each figure on its own (a stale one delays a decision by a look);
    // the flags acquire and release, as the worker acts on them.
    std::atomic<std::int64_t> bytes_{0};
    std::atomic<Clock::rep> roundTrip_{0};
    std::atomic<bool> inRequest_{false};
    std::atomic<Clock::rep> requestSince_{0};
    std::atomic<bool> brought_{false};
    std::atomic<bool> refused_{false};
    std::atomic<bool> retired_{false};
    std::atomic<bool> swap_{false};
    std::atomic<bool> kept_{false};
    // The source it asks, and its bytes when it began to (with many
    // sources): read by other workers' threads counting a source's work,
    // relaxed, as a figure a moment stale miscounts a refusal by one.
    std::atomic<int> asks_{0};
    std::atomic<std::int64_t> asksFrom_{0};
    // The current step's stop source, tied to the pass's token; guarded by
    // mu_, taken alone or after the growth's mutex.
    std::mutex mu_;
    std::stop_source source_;
    std::optional<std::stop_callback<std::function<void()>>> link_;
  };

  // One look, on the controller's thread: what the seats and table show,
  // the rule's decision, and its log line. cap is the run's rate cap in
  // bytes per second (0: none); most is the most connections the sources
  // take now (each mirror's ceiling, summed: see Sources::Takes; 0: no
  // bound but the rule's); open starts a worker.
  void Tick(const schedule::SegmentTable& table, double cap, int most, const Open& open);

  // The most connections the run may have from now on: lowered for good by
  // a refusal.
  int Ceiling() const;

  // A number for a connection the pass starts besides the rule's (a
  // mirror's check that goes on as a range worker), unlike any other.
  int TakeNumber() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  // A refusal to hand to the rule: the connections that worked then, and
  // why.
  struct refusal {
    int working;
    std::string why;
  };
  // The rate of each seat in a request for the last second, by number.
  std::map<int, double> ratesLocked(Clock::time_point now);
  // Retires n seats: those that wait for work first, then the last opened.
  int retireLocked(int n);
  bool swapLocked(int number);

  mutable std::mutex mu_;
  schedule::GrowthRule rule_;      // the controller's thread only
  std::atomic<int> next_;          // the next connection's number
  std::vector<Seat*> seats_;       // guarded by mu_
  std::vector<refusal> refusals_;  // guarded by mu_
  Clock::time_point heldUntil_{};  // guarded by mu_
  // Bytes that arrived on the seats that left; guarded by mu_. With the
  // seats' own, what arrived in all: the rate the rule reads, which the
  // table's written total would show late, by a writer's buffer for every
  // connection.
  std::int64_t arrivedGone_ = 0;
  int ceiling_;  // guarded by mu_, as the rule last said
  // The controller's thread only: each seat's (time, bytes) over the last
  // second, and the bytes arrived in all over the last half second.
  std::map<int, std::deque<std::pair<Clock::time_point, std::int64_t>>> seatBytes_;
  std::deque<std::pair<Clock::time_point, std::int64_t>> written_;
};

}  // namespace quayc
