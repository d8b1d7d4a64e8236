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
  if (!sink_->Take(bytes)) return false;
  if (!look_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (lookAt_ == std::chrono::steady_clock::time_point{}) lookAt_ = now + kLookEvery;
  if (now < lookAt_) return true;
  lookAt_ = now + kLookEvery;
  return look_();
}

void AnswerHandler::OnWait() {
  if (sink_ != nullptr) sink_->Flush();
}

}  // namespace quayc
