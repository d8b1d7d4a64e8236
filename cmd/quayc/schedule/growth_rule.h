// GrowthRule: how many connections a download with -max-connections runs,
// decided from what they bring. A pure policy with no clock and no thread of
// its own: the controller that asks it says when it is and what it saw, and
// carries out the decision. Not thread-safe: one thread asks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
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
  // A step whose connections each brought at least this part of what each
  // one before them brings (the link is far from full) is followed by one
  // of StepFactor times the connections there are, not just as many: on a
  // link of many held-down connections doubling alone would spend most of
  // its first seconds below the link's rate.
  double InProportion = 0.75;
  int StepFactor = 3;
  // The rate of a step is read over a window, once the new connections
  // have had their handshakes and their first request's round trip (every
  // one has brought a first byte, or Settle round trips have passed, at
  // least MinSettle) and one round trip more of slow start. The window is
  // WindowTrips round trips, within MinWindow and Window: long enough that
  // what one connection's bursts bring evens out, short enough that a
  // download of a few seconds on a short round trip is still growing while
  // it matters.
  std::chrono::steady_clock::duration Window = std::chrono::milliseconds(200);
  std::chrono::steady_clock::duration MinWindow = std::chrono::milliseconds(100);
  int WindowTrips = 5;
  int Settle = 5;
  std::chrono::steady_clock::duration MinSettle = std::chrono::milliseconds(150);
  // A step opens at most this many connections: doubling early, as TCP's
  // slow start does, without a burst of handshakes that would look like
  // an attack to a server.
  int MaxStep = 16;
  // A new connection must have at least this much of the file to take,
  // and at least what one connection brings in ShareTrips round trips,
  // within MinShareTime and MaxShareTime: a share that takes far longer
  // than the new connection's handshakes. Fewer bytes left than that, and
  // the end of the file is the stall handling's business, not growth's.
  std::int64_t MinShare = 1 << 20;
  int ShareTrips = 50;
  std::chrono::steady_clock::duration MinShareTime = std::chrono::milliseconds(200);
  std::chrono::steady_clock::duration MaxShareTime = std::chrono::seconds(1);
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
    // Of them, those still waiting for their first byte.
    int Waiting = 0;
    // Bytes of the file that no connection has been granted yet.
    std::int64_t Unclaimed = 0;
    // The run's rate cap (-limit-rate) is what holds the download back.
    bool CapReached = false;
    // The server asked for no new request for now (Retry-After, or a
    // RateLimit field with no quota left).
    bool Held = false;
    // The most connections the sources take now (with mirrors, once each
    // has refused one: their ceilings summed); 0: no bound but the rule's.
    // Growth stops once the connections reach it.
    int Most = 0;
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
  double rateAt(Clock::time_point now, Clock::duration window) const;
  // The window a rate is read over (see GrowthTuning::WindowTrips).
  Clock::duration window(const Sample& s) const;
  // How many connections a step may open now: up to factor times the
  // connections there are.
  int roomToGrow(const Sample& s, double rate, int factor) const;
  Clock::duration settleTime(const Sample& s) const;
  Decision swapSlow(const Sample& s);

  const Tuning tuning_;
  int ceiling_;
  phase phase_ = phase::kGrowing;
  // The step under way: when it was taken, what it opened, and the total
  // rate before it.
  Clock::time_point stepAt_{};
  // When every connection of the step had brought its first byte (or the
  // longest wait for that was over); none before.
  std::optional<Clock::time_point> settledAt_;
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
