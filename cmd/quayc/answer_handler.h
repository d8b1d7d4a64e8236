// AnswerHandler: the one handler of the answers a range worker's request and
// a stream get. Its head is checked by the rule of its kind of request; an
// accepted body goes to the sink from the offset the answer starts at, never
// past the end it names; the accepted head is told to whoever wants what it
// says besides (the digests it gives); a pause of the body writes what the
// sink gathered; the quota its RateLimit fields say is used up is kept. The
// sink may come after the handler (a lease named once its connection is
// ready), but before the head. Belongs to the worker's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "cmd/quayc/http/answer_rules.h"
#include "cmd/quayc/http/response_head.h"
#include "cmd/quayc/output/body_sink.h"
#include "cmd/quayc/transfer/transfer.h"

namespace quayc {

// A look at an answer while its body flows, asked at most every kEvery of
// it, the first time kEvery after its first piece: false ends the answer
// there (what it brought is kept, the rest of its lease is free for
// others). Without a question it never ends one. The worker's thread.
class BodyLook {
 public:
  using Ask = std::function<bool()>;
  static constexpr std::chrono::milliseconds kEvery{50};

  BodyLook() = default;
  explicit BodyLook(Ask ask) : ask_(std::move(ask)) {}

  // Called with every piece of the body: whether the answer goes on.
  bool GoOn() {
    if (!ask_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (at_ == std::chrono::steady_clock::time_point{}) at_ = now + kEvery;
    if (now < at_) return true;
    at_ = now + kEvery;
    return ask_();
  }

 private:
  Ask ask_;
  std::chrono::steady_clock::time_point at_{};
};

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
  // Told the size of every piece of the body as it arrives.
  void Count(std::function<void(std::int64_t)> counted) { counted_ = std::move(counted); }
  // Asked while the body flows (see BodyLook).
  void OnLook(BodyLook::Ask look) { look_ = BodyLook(std::move(look)); }

  bool OnHead(const http::ResponseHead& head) override;
  bool OnBody(std::string_view bytes) override;
  void OnWait() override;

  // What the head came to (nothing accepted until a head is).
  const http::Verdict& verdict() const { return verdict_; }
  // The head's status; 0 before one came.
  long Status() const { return status_; }
  // How long the server asks for no new request, by its RateLimit fields:
  // a quota with nothing left (see http::QuotaWait).
  std::optional<std::chrono::seconds> QuotaWait() const { return quota_; }

 private:
  Check check_;
  Accepted accepted_;
  output::BodySink* sink_;
  std::function<void(std::int64_t)> counted_;
  http::Verdict verdict_;
  long status_ = 0;
  std::optional<std::chrono::seconds> quota_;
  BodyLook look_;
};

}  // namespace quayc
