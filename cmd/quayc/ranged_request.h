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

#include "cmd/quayc/answer_rules.h"
#include "cmd/quayc/body_sink.h"
#include "cmd/quayc/lease_writer.h"
#include "cmd/quayc/pass.h"
#include "cmd/quayc/segment_table.h"
#include "cmd/quayc/transfer.h"
#include "cmd/quayc/version.h"

namespace quayc {

class RangedRequest final : public Transfer::Handler {
 public:
  // Told of every accepted head, for the digests it gives of the whole file.
  using Accepted = std::function<void(const ResponseHead&)>;
  RangedRequest(LeaseWriter& writer, Pass& pass, Accepted accepted = {})
      : writer_(writer), pass_(pass), accepted_(std::move(accepted)) {}
  RangedRequest(const RangedRequest&) = delete;
  RangedRequest& operator=(const RangedRequest&) = delete;

  // Begins the writer on lease of table, a file of version, and names the
  // lease in request: its end as it stands (a split may move it down later,
  // and the writer stops there), and the version it is a piece of.
  void Begin(SegmentTable& table, const Version& version, SegmentTable::Lease lease,
             Transfer::Request& request);
  bool Begun() const { return sink_.has_value(); }
  // The lease begun; valid once begun.
  SegmentTable::Lease Lease() const { return *lease_; }

  bool OnHead(const ResponseHead& head) override;
  bool OnBody(std::string_view bytes) override { return sink_->Take(bytes); }
  void OnWait() override { sink_->Flush(); }

  // What the head came to (nothing accepted until a head is).
  const Verdict& verdict() const { return verdict_; }
  // The body's sink; valid once begun.
  BodySink& Sink() { return *sink_; }

 private:
  LeaseWriter& writer_;
  Pass& pass_;
  Accepted accepted_;
  const Version* version_ = nullptr;
  std::optional<SegmentTable::Lease> lease_;
  std::optional<BodySink> sink_;
  Verdict verdict_;
};

}  // namespace quayc
