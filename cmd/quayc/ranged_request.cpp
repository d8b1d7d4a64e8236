#include "cmd/quayc/ranged_request.h"

#include "cmd/quayc/http/digest_fields.h"

namespace quayc {

void RangedRequest::Begin(schedule::SegmentTable& table, const Version& version,
                          schedule::SegmentTable::Lease lease,
                          transfer::Transfer::Request& request) {
  const bool reserve = version.Length.has_value();
  writer_.Begin(table, lease, reserve);
  sink_.emplace(table, writer_, pass_, output::BodySink::Walk::kOneLease, reserve);
  version_ = &version;
  lease_ = lease;
  request.Range = http::RangeHeaderValue({lease.From, table.EndOf(lease.Segment)});
  request.IfRange = version.Id.IfRange();
}

bool RangedRequest::OnHead(const http::ResponseHead& head) {
  verdict_ = http::CheckRangedAnswer(head, lease_->From, version_->Declared, version_->Id);
  if (verdict_.kind != http::Verdict::Kind::kAccept) return false;
  sink_->Start(verdict_.Offset, verdict_.End);
  if (accepted_) accepted_(head);
  // The bytes of a range whose answer gives their digest wait for its check.
  sink_->CheckRange(http::RangeDigests(head));
  return true;
}

}  // namespace quayc
