/*
 * Hands leases from the probe's thread to connections waiting on other threads. Two one-way flags
 * drive it: opened_ lets the connections start, and done_, set by Deal or Close, ends the wait for
 * a lease.
 */
#include "cmd/quayc/first_leases.h"

#include <utility>

namespace quayc {

FirstLeases::~FirstLeases() {
  // table_ is set together with leases_, so it is not null whenever there is something to release.
  for (const SegmentTable::Lease& lease : leases_) table_->Release(lease.Segment);
}

void FirstLeases::Open() {
  {
    std::lock_guard lock(mu_);
    opened_ = true;
  }
  changed_.notify_all();
}

bool FirstLeases::AwaitOpen(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // done_ ends this wait too, or a probe that finished without opening would leave the connections
  // waiting.
  changed_.wait(lock, stop, [this] { return opened_ || done_; });
  return opened_ && !stop.stop_requested();
}

void FirstLeases::Deal(SegmentTable& table, std::deque<SegmentTable::Lease> leases, bool workOn) {
  {
    std::lock_guard lock(mu_);
    if (done_) {
      for (const SegmentTable::Lease& lease : leases) table.Release(lease.Segment);
      return;
    }
    done_ = true;
    workOn_ = workOn;
    table_ = &table;
    leases_ = std::move(leases);
  }
  changed_.notify_all();
}

void FirstLeases::Close() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  changed_.notify_all();
}

FirstLeases::Dealt FirstLeases::Take(std::stop_token stop) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, stop, [this] { return done_; });
  // A lease dealt is taken even on a stop: its writer gives it back.
  if (leases_.empty()) return {std::nullopt, done_ && workOn_};
  Dealt d{leases_.front(), true};
  leases_.pop_front();
  return d;
}

}  // namespace quayc
