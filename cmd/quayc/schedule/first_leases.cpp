#include "cmd/quayc/schedule/first_leases.h"

#include <algorithm>
#include <utility>

namespace schedule {

void ProbeFlow::Arrived(std::int64_t n, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!firstAt_) {
    firstAt_ = burstAt_ = now;
    firstPiece_ = n;
  } else if (now - lastAt_ >= kBurstGap || now - burstAt_ >= kBurstSpan) {
    beforeBurst_ = bytes_;
    burstAt_ = now;
  }
  bytes_ += n;
  lastAt_ = now;
}

std::int64_t ProbeFlow::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

double ProbeFlow::Rate(Clock::duration least, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!firstAt_) return 0;
  const Clock::duration span = burstAt_ - *firstAt_;
  if (span >= least && span > Clock::duration::zero()) {
    return static_cast<double>(beforeBurst_) / std::chrono::duration<double>(span).count();
  }
  const Clock::duration since = now - *firstAt_;
  if (since < least || since <= Clock::duration::zero()) return 0;
  return static_cast<double>(bytes_ - firstPiece_) / std::chrono::duration<double>(since).count();
}

FirstShares ShareFirst(std::int64_t rest, std::int64_t lead, int others, std::int64_t minShare) {
  for (int k = others; k > 0; --k) {
    const std::int64_t each = (rest - std::max<std::int64_t>(lead, 0)) / (k + 1);
    if (each >= minShare) return {rest - k * each, each, k};
  }
  return {std::max<std::int64_t>(rest, 0), 0, 0};
}

std::chrono::steady_clock::duration FirstLeases::DealDelay(
    std::chrono::steady_clock::duration rtt) {
  using namespace std::chrono_literals;
  if (rtt < 4ms) return {};
  return std::clamp<std::chrono::steady_clock::duration>(rtt / 8, 2ms, 25ms);
}

FirstLeases::~FirstLeases() {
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
  changed_.wait(lock, stop, [this] { return opened_ || done_; });
  return opened_ && !stop.stop_requested();
}

void FirstLeases::Deal(SegmentTable& table, Offer offer, bool workOn) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    workOn_ = workOn;
    table_ = &table;
    const std::chrono::steady_clock::duration delay = DealDelay(offer.RoundTrip);
    dealAt_ = std::chrono::steady_clock::now() + delay;
    offer_ = offer;
    // Without a wait for the probe's rate the leases are dealt here, so the
    // waiting connections have theirs even if the probe's body ends before
    // any of them comes to take one (a fast link, a loaded machine).
    if (delay == std::chrono::steady_clock::duration::zero()) dealLocked();
  }
  changed_.notify_all();
}

void FirstLeases::Close() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    offer_.reset();
  }
  changed_.notify_all();
}

void FirstLeases::dealLocked() {
  const Offer offer = *std::exchange(offer_, std::nullopt);
  SegmentTable& t = *table_;
  // What the probe brings while the others' requests make their round
  // trip, its rate read over the deal's delay. Without one (a short round
  // trip, a rate not seen yet) the plan's segments stand as they are.
  const std::chrono::steady_clock::duration delay = DealDelay(offer.RoundTrip);
  std::int64_t lead = 0;
  if (offer.Owner && offer.Flow != nullptr && delay > std::chrono::steady_clock::duration::zero()) {
    const double rate = offer.Flow->Rate(delay / 2, std::chrono::steady_clock::now());
    lead = static_cast<std::int64_t>(rate * std::chrono::duration<double>(offer.RoundTrip).count());
  }
  if (lead > 0) {
    const std::optional<std::int64_t> extent = t.Extent();
    const std::int64_t at = offer.Flow->Bytes();
    if (extent && *extent > at) {
      const FirstShares s = ShareFirst(*extent - at, lead, offer.Others);
      if (auto dealt = t.DealAbove(*offer.Owner, at + s.Probe, s.Others)) {
        leases_.assign(dealt->begin(), dealt->end());
        return;
      }
    }
  }
  // The next free segments, as workers started now would claim them.
  for (int i = 0; i < offer.Others; ++i) {
    std::optional<SegmentTable::Lease> lease = t.Claim();
    if (!lease) break;
    leases_.push_back(*lease);
  }
}

FirstLeases::Dealt FirstLeases::Take(std::stop_token stop) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, stop, [this] { return done_; });
  if (offer_) {
    // The deal waits for the probe's rate; a close meanwhile (the probe's
    // body ended) leaves nothing to deal.
    changed_.wait_until(lock, stop, dealAt_, [this] { return !offer_; });
    if (offer_ && !stop.stop_requested()) {
      dealLocked();
      changed_.notify_all();
    }
  }
  // A lease dealt is taken even on a stop: its writer gives it back.
  if (leases_.empty()) return {std::nullopt, done_ && workOn_};
  Dealt d{leases_.front(), true};
  leases_.pop_front();
  return d;
}

}  // namespace schedule
