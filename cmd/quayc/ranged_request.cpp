/*
 * Ties one lease of a segment table to one request and its answer. The constructor only wires the
 * head callbacks, which dereference the lease, version and sink; Begin fills those in, so it has
 * to run before a head is checked.
 */
#include "cmd/quayc/ranged_request.h"

#include <utility>

#include "cmd/quayc/http/digest_fields.h"

namespace quayc {

RangedRequest::RangedRequest(output::LeaseWriter& writer, schedule::Pass& pass, Accepted accepted)
    : writer_(writer),
      pass_(pass),
      accepted_(std::move(accepted)),
      handler_(
          [this](const http::ResponseHead& head) {
            return http::CheckRangedAnswer(head, lease_->From, version_->Declared, id_);
          },
          [this](const http::ResponseHead& head) {
            if (accepted_) accepted_(head);
            // The bytes of a range whose answer gives their digest wait for
            // its check.
            sink_->CheckRange(http::RangeDigests(head));
          }) {}

void RangedRequest::Begin(schedule::SegmentTable& table, const Version& version, http::Identity id,
                          schedule::SegmentTable::Lease lease,
                          transfer::Transfer::Request& request) {
  const bool reserve = version.Length.has_value();
  writer_.Begin(table, lease, reserve);
  // A repeated Begin destroys the earlier sink here, so the handler is attached to the new one
  // straight after.
  sink_.emplace(table, writer_, pass_, output::BodySink::Walk::kOneLease, reserve);
  handler_.Attach(*sink_);
  // Only the address is kept: the caller's Version has to outlive the head check.
  version_ = &version;
  id_ = std::move(id);
  lease_ = lease;
  request.Range = http::RangeHeaderValue({lease.From, table.EndOf(lease.Segment)});
  request.IfRange = id_.IfRange();
}

}  // namespace quayc
