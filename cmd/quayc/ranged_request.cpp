#include "cmd/quayc/ranged_request.h"

namespace quayc {

void RangedRequest::Begin(SegmentTable& table, const Version& version, SegmentTable::Lease lease,
                          Transfer::Request& request) {
  const bool reserve = version.Length.has_value();
  writer_.Begin(table, lease, reserve);
  sink_.emplace(table, writer_, pass_, BodySink::Walk::kOneLease, reserve);
  version_ = &version;
  from_ = lease.From;
  request.Range = RangeHeaderValue({lease.From, table.EndOf(lease.Segment)});
  request.IfRange = version.Id.IfRange();
}

bool RangedRequest::OnHead(const ResponseHead& head) {
  verdict_ = CheckRangedAnswer(head, from_, version_->Declared, version_->Id);
  if (verdict_.kind != Verdict::Kind::kAccept) return false;
  sink_->Start(verdict_.Offset, verdict_.End);
  return true;
}

}  // namespace quayc
