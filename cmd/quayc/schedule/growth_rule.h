// GrowthRule: how many connections a download with -max-connections runs,
// decided from what they bring. A pure policy with no clock and no thread of
// its own: the controller that asks it says when it is and what it saw, and
// carries out the decision. Not thread-safe: one thread asks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace schedule {

// The numbers the rule goes by. Defaults are tuned on links where every
// connection is held down on its own (a 2 MiB/s cap per connection at a
// 40 ms round trip, 48 MiB/s in all) and on loopback, where more
// connections bring nothing.
struct GrowthTuning {
  // A step of growth is kept going while the total rate rose at least this
  // much over the rate before it ...
  double GrowAgain = 0.10;
  // ... kept but not followed by another while it rose at least this much,
  // and given back when it rose less: the connections it opened brought
  // nothing.
  double KeepStep = 0.05;
  // The rate of a step is read over this window, once the new connections
  // have had their handshakes, their first request's round trip and a
  // moment of slow start (Settle round trips, at least MinSettle).
  std::chrono::steady_clock::duration Window = std::chrono::milliseconds(300);
  int Settle = 5;
  std::chrono::steady_clock::duration MinSettle = std::chrono::milliseconds(150);
  // A step opens at most this many connections: doubling early, as TCP's
  // slow start does, without a burst of handshakes that would look like
  // an attack to a server.
  int MaxStep = 16;
  // A new connection must have at least this much of the file to take,
  // and at least what one connection brings in a second: the end of the
  // file is the stall handling's business, not growth's.
  std::int64_t MinShare = 1 << 20;
  // A connection that brings less than this part of the median rate of
  // the others, for SlowFor, is swapped for a new one (at most MaxSwaps a
  // run): a new connection often lands on a better path.
  double SlowPart = 0.25;
  std::chrono::steady_clock::duration SlowFor = std::chrono::seconds(3);
  int MaxSwaps = 3;
};

class GrowthRule {
 public:
  using Clock = std::chrono::steady_clock;

  using Tuning = GrowthTuning;

  // What the controller saw, as of Now.
  struct Sample {
    Clock::time_point Now;
    // Bytes written so far (it never goes down while the rule lives).
    std::int64_t Written = 0;
    // Connections at work: made or being made, holding a lease or claiming.
    int Live = 0;
    // Bytes of the file that no connection has been granted yet.
    std::int64_t Unclaimed = 0;
    // The run's rate cap (-limit-rate) is what holds the download back.
    bool CapReached = false;
    // The server asked for no new request for now (Retry-After, or a
    // RateLimit field with no quota left).
    bool Held = false;
    // A connection's round trip as the run measured it; zero when unknown.
    Clock::duration RoundTrip{};
    // The rate of each connection whose rate is known, in bytes per second,
    // by the connection's number.
    std::map<int, double> Rates;
  };

  struct Decision {
    enum class Kind {
      kHold,   // nothing to change
      kOpen,   // open Count more connections
      kClose,  // close Count connections once they have given their ranges back
      kSwap,   // close connection Connection once its range is given back; open one
    };
    Kind kind = Kind::kHold;
    int Count = 0;
    int Connection = 0;
    // Why, for the log line of a change: "rate rose 34%", "refused: 503".
    std::string Why;
  };

  // The run starts with start connections and may run up to most.
  GrowthRule(int start, int most, Tuning tuning = {});

  // What to do now. Call it at least every few tens of milliseconds.
  Decision Next(const Sample& s);

  // The server refused a connection (why: "503", "a connection reset",
  // ...) while working ones numbered working: the ceiling comes down to
  // that count for the rest of the run, and growth stops. Returns the line
  // to log when the ceiling came down (later refusals at the same ceiling
  // say nothing). Connections above the ceiling are closed by the next
  // call of Next.
  std::string Refused(int working, const std::string& why);

  // The most connections the rule lets the run have now.
  int Ceiling() const { return ceiling_; }

 private:
  enum class phase { kGrowing, kSettled };
  // The total rate over the window that ends at now, from the samples kept;
  // negative while they span less than the window.
  double rateAt(Clock::time_point now) const;
  // How many connections a step may open now.
  int roomToGrow(const Sample& s, double rate) const;
  Clock::duration settleTime(const Sample& s) const;
  Decision swapSlow(const Sample& s);

  const Tuning tuning_;
  int ceiling_;
  phase phase_ = phase::kGrowing;
  // The step under way: when it was taken, what it opened, and the total
  // rate before it.
  Clock::time_point stepAt_{};
  int stepSize_ = 0;
  double rateBefore_ = -1;
  bool started_ = false;
  // A refusal lowered the ceiling since the last call of Next: why.
  std::string refusedWhy_;
  // (time, bytes written) over a little more than the window.
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
  // Since when each slow connection has been slow.
  std::map<int, Clock::time_point> slowSince_;
  int swaps_ = 0;
};

}  // namespace schedule
