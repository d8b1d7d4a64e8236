// RangedRequest: one request of a range worker: the lease it asks for (its
// Range and If-Range), and its answer's handler, which checks the head by
// the rule for ranged answers, tells the digests it gives and holds the
// bytes of a range whose digest the answer gives until they are checked.
// The lease begins before the request leaves: at once, or, for a connection
// opened while the probe waits for its head, once the lease is dealt to it
// (see FirstLeases). Belongs to the worker's thread.
#pragma once

#include <functional>
#include <optional>

#include "cmd/quayc/answer_handler.h"
#include "cmd/quayc/http/answer_rules.h"
#include "cmd/quayc/output/body_sink.h"
#include "cmd/quayc/output/lease_writer.h"
#include "cmd/quayc/schedule/pass.h"
#include "cmd/quayc/schedule/segment_table.h"
#include "cmd/quayc/transfer/transfer.h"
#include "cmd/quayc/version.h"

namespace quayc {

class RangedRequest {
 public:
  // Told of every accepted head, for the digests it gives of the whole file.
  using Accepted = AnswerHandler::Accepted;
  RangedRequest(output::LeaseWriter& writer, schedule::Pass& pass, Accepted accepted = {});
  RangedRequest(const RangedRequest&) = delete;
  RangedRequest& operator=(const RangedRequest&) = delete;

  // Begins the writer on lease of table, a file of version, and names the
  // lease in request: its end as it stands (a split may move it down later,
  // and the writer stops there), and the version it is a piece of, as the
  // source asked names it (id: its own validators).
  void Begin(schedule::SegmentTable& table, const Version& version, http::Identity id,
             schedule::SegmentTable::Lease lease, transfer::Transfer::Request& request);
  bool Begun() const { return sink_.has_value(); }
  // The lease begun; valid once begun.
  schedule::SegmentTable::Lease Lease() const { return *lease_; }

  // The handler of the request's answer, from before the lease begins.
  transfer::Transfer::Handler& Handler() { return handler_; }
  // Asked while the body flows (see AnswerHandler::OnLook).
  void OnLook(BodyLook::Ask look) { handler_.OnLook(std::move(look)); }
  // What the head came to (nothing accepted until a head is).
  const http::Verdict& verdict() const { return handler_.verdict(); }
  // The answer's handler, for what else its head said (its status, its
  // quota) and to count its body.
  AnswerHandler& Answer() { return handler_; }
  const AnswerHandler& Answer() const { return handler_; }
  // The body's sink; valid once begun.
  output::BodySink& Sink() { return *sink_; }

 private:
  output::LeaseWriter& writer_;
  schedule::Pass& pass_;
  Accepted accepted_;
  const Version* version_ = nullptr;
  http::Identity id_;
  std::optional<schedule::SegmentTable::Lease> lease_;
  std::optional<output::BodySink> sink_;
  AnswerHandler handler_;  // last: its rules read the lease above
};

}  // namespace quayc
