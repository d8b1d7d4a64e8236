// RangedRequest: one request of a range worker: the lease it asks for (its
// Range and If-Range), the check of its answer's head by the rule for
// ranged answers, the digests the head gives, and its body's way to the
// output. The lease begins before
// the request leaves: at once, or, for a connection opened while the probe
// waits for its head, once the lease is dealt to it (see FirstLeases).
// Belongs to the worker's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "cmd/quayc/http/answer_rules.h"
#include "cmd/quayc/output/body_sink.h"
#include "cmd/quayc/output/lease_writer.h"
#include "cmd/quayc/schedule/pass.h"
#include "cmd/quayc/schedule/segment_table.h"
#include "cmd/quayc/transfer/transfer.h"
#include "cmd/quayc/version.h"

namespace quayc {

class RangedRequest final : public transfer::Transfer::Handler {
 public:
  // Told of every accepted head, for the digests it gives of the whole file.
  using Accepted = std::function<void(const http::ResponseHead&)>;
  RangedRequest(output::LeaseWriter& writer, schedule::Pass& pass, Accepted accepted = {})
      : writer_(writer), pass_(pass), accepted_(std::move(accepted)) {}
  RangedRequest(const RangedRequest&) = delete;
  RangedRequest& operator=(const RangedRequest&) = delete;

  // Begins the writer on lease of table, a file of version, and names the
  // lease in request: its end as it stands (a split may move it down later,
  // and the writer stops there), and the version it is a piece of.
  void Begin(schedule::SegmentTable& table, const Version& version,
             schedule::SegmentTable::Lease lease, transfer::Transfer::Request& request);
  bool Begun() const { return sink_.has_value(); }
  // The lease begun; valid once begun.
  schedule::SegmentTable::Lease Lease() const { return *lease_; }

  bool OnHead(const http::ResponseHead& head) override;
  bool OnBody(std::string_view bytes) override { return sink_->Take(bytes); }
  void OnWait() override { sink_->Flush(); }

  // What the head came to (nothing accepted until a head is).
  const http::Verdict& verdict() const { return verdict_; }
  // The body's sink; valid once begun.
  output::BodySink& Sink() { return *sink_; }

 private:
  output::LeaseWriter& writer_;
  schedule::Pass& pass_;
  Accepted accepted_;
  const Version* version_ = nullptr;
  std::optional<schedule::SegmentTable::Lease> lease_;
  std::optional<output::BodySink> sink_;
  http::Verdict verdict_;
};

}  // namespace quayc
