#include "cmd/quayc/lease_writer.h"

#include <algorithm>
#include <cstring>

namespace quayc {

LeaseWriter::LeaseWriter(core::File& out, std::size_t bufferSize)
    : out_(out), size_(bufferSize), buf_(new char[bufferSize]) {}

LeaseWriter::~LeaseWriter() { (void)Finish(); }

void LeaseWriter::Begin(SegmentTable& table, SegmentTable::Lease lease) {
  table_ = &table;
  lease_ = lease;
  from_ = pos_ = limit_ = lease.From;
  gathered_ = 0;
}

LeaseWriter::PutResult LeaseWriter::Put(std::string_view data) {
  PutResult r;
  while (!data.empty()) {
    if (pos_ == limit_) {
      // Read the lease's current end before taking more: a split may have
      // moved it down, and the bytes past it belong to another lease.
      if (gathered_ > 0) {
        if (core::Error err = flush()) {
          r.Err = std::move(err);
          return r;
        }
      }
      limit_ = table_->Grant(lease_->Segment, pos_ + static_cast<std::int64_t>(size_));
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
    }
  }
  return r;
}

core::Error LeaseWriter::flush() {
  if (gathered_ == 0) return {};
  const std::int64_t at = pos_ - static_cast<std::int64_t>(gathered_);
  core::IoResult wr = out_.WriteAt(std::string_view(buf_.get(), gathered_), at);
  if (wr.err) {
    // What did not reach the file is not ours any more: the next owner of
    // these bytes starts at the first one missing.
    pos_ = limit_ = at;
    gathered_ = 0;
    return wr.err;
  }
  table_->AddWritten(lease_->Segment, static_cast<std::int64_t>(gathered_));
  gathered_ = 0;
  return {};
}

core::Error LeaseWriter::Finish(bool rest) {
  if (!lease_) return {};
  core::Error err = flush();
  table_->Release(lease_->Segment, rest && Taken() == 0);
  lease_.reset();
  return err;
}

}  // namespace quayc
