// Watch: what a transfer asks while a request's connection brings nothing,
// apart from the transfer itself so the rule that answers it needs nothing
// of the network. Called on the transfer's thread.
#pragma once

#include <chrono>

namespace transfer {

// Keeps watch over the connection of a request for a stall, on the
// transfer's thread: told when the request begins and whenever bytes
// arrive, and asked, while none arrive, whether to give the request up.
class Watch {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Watch() = default;
  // The request begins (or, for a request made once its connection is
  // ready, leaves): nothing has arrived since now.
  virtual void Began(Clock::time_point now) = 0;
  // Bytes of the answer (head or body) arrived.
  virtual void Arrived(Clock::time_point now) = 0;
  // Nothing has arrived since the last call; true gives the request up.
  // Asked at least every few tenths of a second while that lasts.
  virtual bool Stalled(Clock::time_point now) = 0;
  // The request is over.
  virtual void Ended() = 0;
};

}  // namespace transfer
