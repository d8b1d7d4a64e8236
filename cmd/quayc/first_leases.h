// FirstLeases: the first leases of the connections a pass opens while its
// probe waits for the head. Those connections connect (TCP, TLS) as soon as
// the probe's connection is made, so the server still sees the probe's
// first, and then wait for the probe's decision: their first ranged
// requests leave the moment the length is known. Starting one round trip
// after the probe costs nothing, as the probe's answer is a round trip
// further away still. The probe's thread deals the leases once it has
// decided the run, in plain code; each waiting connection takes its own
// from inside libcurl's pre-request callback, the one point between a
// connection made and its request sent, and copies it out. Made by the run
// loop before the pass's threads and destroyed after they are joined: a
// lease dealt and never taken (its connection stopped before it was made)
// goes back to the table then. Thread-safe; lock order: its mutex, then the
// table's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "cmd/quayc/segment_table.h"

namespace quayc {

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
  // take leases of table in turn; those that come after the last work on
  // when workOn is set. Only the first deal counts.
  void Deal(SegmentTable& table, std::deque<SegmentTable::Lease> leases, bool workOn);
  // No lease for anyone, and no work: the probe needs no help or failed.
  void Close();
  // A waiting connection's turn, once per connection: waits for the deal.
  // On a stop before it, nothing.
  Dealt Take(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  // Guarded by mu_.
  bool opened_ = false;
  bool done_ = false;
  bool workOn_ = false;
  SegmentTable* table_ = nullptr;
  std::deque<SegmentTable::Lease> leases_;
};

}  // namespace quayc
