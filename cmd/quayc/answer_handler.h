// AnswerHandler: the one handler of the answers a range worker's request and
// a stream get. Its head is checked by the rule of its kind of request; an
// accepted body goes to the sink from the offset the answer starts at, never
// past the end it names; the accepted head is told to whoever wants what it
// says besides (the digests it gives); a pause of the body writes what the
// sink gathered. The sink may come after the handler (a lease named once its
// connection is ready), but before the head. Belongs to the worker's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "cmd/quayc/http/answer_rules.h"
#include "cmd/quayc/http/response_head.h"
#include "cmd/quayc/output/body_sink.h"
#include "cmd/quayc/transfer/transfer.h"

namespace quayc {

class AnswerHandler final : public transfer::Transfer::Handler {
 public:
  using Check = std::function<http::Verdict(const http::ResponseHead&)>;
  using Accepted = std::function<void(const http::ResponseHead&)>;

  AnswerHandler(Check check, Accepted accepted, output::BodySink* sink = nullptr)
      : check_(std::move(check)), accepted_(std::move(accepted)), sink_(sink) {}
  AnswerHandler(const AnswerHandler&) = delete;
  AnswerHandler& operator=(const AnswerHandler&) = delete;

  // The body of the answer goes to sink.
  void Attach(output::BodySink& sink) { sink_ = &sink; }
  // Asked while the body flows, at most every kLookEvery of it: false ends
  // the answer there (what it brought is kept, the rest of its lease is
  // free for others).
  using Look = std::function<bool()>;
  static constexpr std::chrono::milliseconds kLookEvery{100};
  void OnLook(Look look) { look_ = std::move(look); }

  bool OnHead(const http::ResponseHead& head) override;
  bool OnBody(std::string_view bytes) override;
  void OnWait() override;

  // What the head came to (nothing accepted until a head is).
  const http::Verdict& verdict() const { return verdict_; }

 private:
  Check check_;
  Accepted accepted_;
  output::BodySink* sink_;
  http::Verdict verdict_;
  Look look_;
  std::chrono::steady_clock::time_point lookAt_{};
};

}  // namespace quayc
