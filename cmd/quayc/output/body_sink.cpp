#include "cmd/quayc/output/body_sink.h"

#include <algorithm>
#include <utility>

#include "cmd/quayc/report/safe_text.h"
#include "util/scribe/scribe.h"

namespace output {

namespace {
using scribe::kLevelDebug;
using scribe::kLevelError;
using scribe::kLevelWarn;
}  // namespace

BodySink::BodySink(schedule::SegmentTable& table, LeaseWriter& writer, schedule::Pass& pass,
                   Walk walk, bool reserve)
    : table_(table), writer_(writer), pass_(pass), walk_(walk), reserve_(reserve) {}

void BodySink::Start(std::int64_t offset, std::optional<std::int64_t> end) {
  offset_ = offset;
  end_ = end;
}

void BodySink::CheckRange(std::vector<http::ExpectedDigest> digests) {
  if (digests.empty() || !end_ || walk_ != Walk::kOneLease) return;
  check_.emplace(std::move(digests), http::ByteSpan{offset_, end_});
  writer_.Hold();
}

BodySink::Checked BodySink::Settle(bool again) {
  if (!check_) return Checked::kNone;
  const http::RangeCheck::Result result = check_->Finish();
  const http::ByteSpan range = check_->Range();
  const std::string why = check_->Why();
  check_.reset();
  switch (result) {
    case http::RangeCheck::Result::kMatch:
      if (core::Error err = writer_.Confirm()) fail(std::move(err));
      return Checked::kMatch;
    case http::RangeCheck::Result::kIncomplete:
      scribe::DefaultLogger()->Logf(
          kLevelDebug, "bytes %d-%d came cut short: their Content-Digest is not checked",
          range.Begin, range.End.value_or(0) - 1);
      if (core::Error err = writer_.Confirm()) fail(std::move(err));
      return Checked::kUnchecked;
    case http::RangeCheck::Result::kMismatch: break;
  }
  writer_.Discard();
  if (again) {
    scribe::DefaultLogger()->Logf(kLevelWarn, "%s; fetching them again", why);
  } else {
    scribe::DefaultLogger()->Logf(kLevelError, "%s, again", why);
  }
  return Checked::kMismatch;
}

bool BodySink::Take(std::string_view data) {
  // Not a byte past the end the answer names: what follows it cannot be told
  // apart from bytes of another range or version.
  if (end_ && static_cast<std::int64_t>(data.size()) > *end_ - offset_) {
    data = data.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(*end_ - offset_, 0)));
    overran_ = true;
  }
  if (check_) check_->Update(data);
  if (!walkStart_ && !data.empty()) {
    walkStart_ = std::chrono::steady_clock::now();
    walkFrom_ = offset_;
  }
  while (!data.empty()) {
    if (!writer_.Holding() && !claimNext()) return false;
    if (offset_ < writer_.Position()) {  // on disk already
      auto skip = static_cast<std::size_t>(std::min<std::int64_t>(
          writer_.Position() - offset_, static_cast<std::int64_t>(data.size())));
      data.remove_prefix(skip);
      offset_ += static_cast<std::int64_t>(skip);
      continue;
    }
    LeaseWriter::PutResult r = writer_.Put(data);
    offset_ += static_cast<std::int64_t>(r.Taken);
    data.remove_prefix(r.Taken);
    if (r.Err) return fail(std::move(r.Err));
    if (r.Ended) {
      if (walk_ != Walk::kOneLease) {
        if (!walkOn()) return false;
        continue;
      }
      if (core::Error err = writer_.Finish()) return fail(std::move(err));
      // The bytes after the lease's end belong to another lease (or to no
      // one): a ranged answer ends here rather than read them.
      return false;
    }
  }
  return !overran_;
}

double BodySink::walkRate() const {
  // The walk's own bytes over the time since its first one: its leases
  // follow each other on one connection, so a lease just begun has the
  // walk's rate, not the slow start of a new request. Until it has run for
  // a while, the writer's rate of its last lease, if that showed one.
  constexpr std::chrono::milliseconds kWalkRateAfter{50};
  if (walkStart_) {
    const auto elapsed = std::chrono::steady_clock::now() - *walkStart_;
    if (elapsed >= kWalkRateAfter) {
      return static_cast<double>(offset_ - walkFrom_) /
             std::chrono::duration<double>(elapsed).count();
    }
  }
  return writer_.Rate();
}

bool BodySink::claimNext() {
  if (walk_ == Walk::kOneLease) return false;
  return begin(
      table_.AwaitWalk(pass_.Token(), offset_, walkRate(), walk_ == Walk::kOnwardThroughDone));
}

bool BodySink::walkOn() {
  // What the lease holds is written first; then the next segment is taken
  // while this lease is still held, and only then is it let go. Let go
  // first, a worker waiting for room (under a rate cap, say) would take the
  // next segment in between, and this answer's bytes on their way would be
  // fetched again.
  if (core::Error err = writer_.Flush()) return fail(std::move(err));
  std::optional<schedule::SegmentTable::Lease> next =
      table_.AwaitWalk(pass_.Token(), offset_, walkRate(), walk_ == Walk::kOnwardThroughDone);
  if (core::Error err = writer_.Finish()) {
    if (next) table_.Release(next->Segment);
    return fail(std::move(err));
  }
  return begin(std::move(next));
}

bool BodySink::begin(std::optional<schedule::SegmentTable::Lease> lease) {
  if (!lease) {
    // The rest is another worker's, or past the end of what is asked.
    std::optional<std::int64_t> extent = table_.Extent();
    atEnd_ = extent && offset_ >= *extent;
    return false;
  }
  writer_.Begin(table_, *lease, reserve_);
  return true;
}

void BodySink::Flush() {
  if (writeFailed_ || !writer_.Holding()) return;
  if (core::Error err = writer_.Flush()) fail(std::move(err));
}

void BodySink::Finish(bool rest) {
  if (core::Error err = writer_.Finish(rest); err && !writeFailed_) fail(std::move(err));
}

bool BodySink::fail(core::Error err) {
  writeFailed_ = true;
  // A write stopped while it waited for room is no fault, and an output
  // that takes no more has said why itself, once for every writer.
  if (err == ErrWriteStopped) return false;
  scribe::DefaultLogger()->Logf(kLevelError, "write to file error %s",
                                report::EscapeMessage(err.Message()));
  pass_.Fail(std::move(err));
  return false;
}

}  // namespace output
