/*
 * Status and quota are kept even from a refused head; only an accepted one starts the sink that
 * later takes the body.
 */
#include "cmd/quayc/answer_handler.h"

#include "cmd/quayc/http/quota_fields.h"

namespace quayc {

bool AnswerHandler::OnHead(const http::ResponseHead& head) {
  status_ = head.Status();
  quota_ = http::QuotaWait(head);
  verdict_ = check_(head);
  if (verdict_.kind != http::Verdict::Kind::kAccept) return false;
  sink_->Start(verdict_.Offset, verdict_.End);
  if (accepted_) accepted_(head);
  return true;
}

bool AnswerHandler::OnBody(std::string_view bytes) {
  if (counted_) counted_(static_cast<std::int64_t>(bytes.size()));
  // A piece the sink refuses has already been counted, and the look is then not asked.
  return sink_->Take(bytes) && look_.GoOn();
}

void AnswerHandler::OnWait() {
  if (sink_ != nullptr) sink_->Flush();
}

}  // namespace quayc
