#include "cmd/quayc/output/lease_writer.h"

#include <algorithm>
#include <cstring>

namespace output {

LeaseWriter::LeaseWriter(Output& out, std::size_t bufferSize)
    : LeaseWriter(out, std::stop_token(), bufferSize) {}

LeaseWriter::LeaseWriter(Output& out, std::stop_token stop, std::size_t bufferSize, Clock clock)
    : out_(out),
      stop_(std::move(stop)),
      clock_(std::move(clock)),
      size_(bufferSize),
      buf_(new char[bufferSize]) {}

LeaseWriter::~LeaseWriter() { (void)Finish(); }

void LeaseWriter::Begin(schedule::SegmentTable& table, schedule::SegmentTable::Lease lease,
                        bool reserve) {
  table_ = &table;
  piece_ = table.Windowed();
  reserve_ = reserve;
  lease_ = lease;
  firstAt_.reset();
  from_ = pos_ = limit_ = reserved_ = lease.From;
  gathered_ = 0;
  held_ = false;
}

void LeaseWriter::Hold() { held_ = true; }

core::Error LeaseWriter::Confirm() {
  if (!held_) return {};
  core::Error err = flush();
  held_ = false;
  if (err) return err;
  out_.Land(from_, pos_);
  table_->AddWritten(lease_->Segment, pos_ - from_);
  return {};
}

void LeaseWriter::Discard() {
  held_ = false;
  gathered_ = 0;
  pos_ = limit_ = from_;
}

LeaseWriter::PutResult LeaseWriter::Put(std::string_view data) {
  PutResult r;
  if (data.empty()) return r;
  const auto now = clock_();
  if (!firstAt_) firstAt_ = now;
  if (gathered_ == 0) gatheredAt_ = now;
  while (!data.empty()) {
    if (pos_ == limit_) {
      // Read the lease's current end before taking more: a split may have
      // moved it down, and the bytes past it belong to another lease. Only
      // bytes in hand are asked for, so a split can take everything that
      // has not arrived yet.
      const std::size_t room = std::min(data.size(), size_ - gathered_);
      limit_ = table_->Grant(lease_->Segment, pos_ + static_cast<std::int64_t>(room), Rate());
      if (limit_ <= pos_) {
        r.Ended = true;
        return r;
      }
    }
    std::size_t take =
        std::min({data.size(), static_cast<std::size_t>(limit_ - pos_), size_ - gathered_});
    std::memcpy(buf_.get() + gathered_, data.data(), take);
    gathered_ += take;
    pos_ += static_cast<std::int64_t>(take);
    data.remove_prefix(take);
    r.Taken += take;
    if (gathered_ == size_) {
      if (core::Error err = flush()) {
        r.Err = std::move(err);
        return r;
      }
      gatheredAt_ = now;
    }
  }
  if (gathered_ > 0 && now - gatheredAt_ >= kMaxGatherAge) r.Err = flush();
  return r;
}

core::Error LeaseWriter::flush() {
  if (gathered_ == 0) return {};
  const std::int64_t at = pos_ - static_cast<std::int64_t>(gathered_);
  std::int64_t reserveTo = 0;
  std::optional<std::int64_t> end;
  if (reserve_ && pos_ > reserved_ && (end = table_->EndOf(lease_->Segment))) {
    // Reserve the next step ahead of what is written, within the lease, so
    // blocks are allocated a step at a time rather than on every write. The
    // step grows with what the lease has brought (up to kReserveStep): a
    // length that is declared but never sent is never reserved.
    const std::int64_t ahead = std::clamp(pos_ - from_, kMinReserveStep, kReserveStep);
    reserveTo = at + std::min(ahead, *end - at);  // no sum past the lease's end
  }
  if (core::Error err =
          out_.Write(std::string_view(buf_.get(), gathered_), at, reserveTo, !held_, stop_)) {
    // What did not reach the file is not ours any more: the next owner of
    // these bytes starts at the first one missing.
    pos_ = limit_ = at;
    gathered_ = 0;
    return err;
  }
  reserved_ = std::max({reserved_, reserveTo, pos_});
  if (!held_) table_->AddWritten(lease_->Segment, static_cast<std::int64_t>(gathered_));
  gathered_ = 0;
  return {};
}

namespace {
// A lease's rate is measured from its first byte, so the request's round
// trip is not in it (a split weighs that apart), and trusted once it has run
// this long, the connection's slow start behind it ...
constexpr std::chrono::milliseconds kRateWindow{200};
// ... or, for a piece of a window, once it has brought this much over at
// least kRateLeast: a fast connection's pieces are done long before
// kRateWindow, and a claim at the front should know its rate all the same.
// (Other leases run long enough for kRateWindow.) kRateLeast keeps a burst
// of what the socket held from passing for a rate.
constexpr std::int64_t kRateBytes = 1 << 20;
constexpr std::chrono::milliseconds kRateLeast{10};
}  // namespace

double LeaseWriter::leaseRate() const {
  if (!lease_ || !firstAt_) return 0;
  const auto elapsed = clock_() - *firstAt_;
  const bool early = piece_ && Taken() >= kRateBytes && elapsed >= kRateLeast;
  if (elapsed < kRateWindow && !early) return 0;
  return static_cast<double>(Taken()) / std::chrono::duration<double>(elapsed).count();
}

double LeaseWriter::QuickRate() const {
  constexpr std::chrono::milliseconds kQuickWindow{50};
  constexpr std::int64_t kQuickBytes = 256 << 10;
  if (lease_ && firstAt_) {
    const auto elapsed = clock_() - *firstAt_;
    if (elapsed >= kQuickWindow && Taken() >= kQuickBytes) {
      return static_cast<double>(Taken()) / std::chrono::duration<double>(elapsed).count();
    }
  }
  return Rate();
}

double LeaseWriter::Rate() const {
  double r = leaseRate();
  return r > 0 ? r : lastRate_;
}

std::optional<http::ByteSpan> LeaseWriter::Rest() const {
  if (!lease_) return std::nullopt;
  return http::ByteSpan{pos_, table_->EndOf(lease_->Segment)};
}

core::Error LeaseWriter::Finish(bool rest) {
  if (!lease_) return {};
  if (double r = leaseRate(); r > 0) lastRate_ = r;
  if (held_) Discard();
  core::Error err = flush();
  table_->Release(lease_->Segment, rest && Taken() == 0);
  lease_.reset();
  return err;
}

}  // namespace output
