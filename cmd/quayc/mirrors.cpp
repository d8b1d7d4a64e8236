// The other sources of the file (-mirror): each checked against the answer
// that told the file, on a thread of its own while the first source's bytes
// arrive, then a range worker of its mirror; and when a source has failed
// for good.
#include <fmt/format.h>

#include "cmd/quayc/client_downloader.h"
#include "cmd/quayc/report/safe_text.h"
#include "cmd/quayc/source_check.h"
#include "util/scribe/scribe.h"

namespace quayc {

namespace {

using scribe::kLevelInfo;
using scribe::kLevelWarn;

// A mirror's answer to its one-byte check: the check of its head, and
// nothing of its body, which is read and dropped so the connection stays
// for the mirror's first lease.
class checkHandler final : public transfer::Transfer::Handler {
 public:
  explicit checkHandler(const Version& version) : version_(version) {}
  bool OnHead(const http::ResponseHead& head) override {
    check_ = CheckSource(version_, head);
    id_ = head.Id();
    return false;
  }
  bool OnBody(std::string_view) override { return false; }
  const SourceCheck& Check() const { return check_; }
  const http::Identity& Id() const { return id_; }

 private:
  const Version& version_;
  SourceCheck check_;
  http::Identity id_;
};

}  // namespace

void Downloader::startMirrors(schedule::Pass& pass) {
  if (mirrorsStarted_) return;
  mirrorsStarted_ = true;
  for (int source : sources_.Pending()) {
    spawn(pass, [this, &pass, source] { checkMirror(pass, source); });
  }
}

void Downloader::checkMirror(schedule::Pass& pass, int source) {
  // Numbered after the run's own connections, for the stall watch's lines
  // (and the growth's seats, whose numbers go on past the plan's).
  worker w(*this, pass, growth_ != nullptr ? growth_->TakeNumber() : width() + source, source);
  checkHandler check(current()->version);
  transfer::Transfer::Request request;
  request.Range = "0-0";
  request.Stall = &w.line;
  const transfer::Transfer::Result r = w.transfer->Get(request, check, pass.Token());
  if (pass.Token().stop_requested()) return;
  if (!r.HeadSeen) {
    sources_.Drop(source, r.Err ? r.Err.Message() : "no answer");
    return;
  }
  const SourceCheck& c = check.Check();
  if (!c.Usable()) {
    sources_.Drop(source, c.Why);
    return;
  }
  sources_.Accept(source, check.Id());
  scribe::DefaultLogger()->Logf(
      kLevelInfo, "%s",
      fmt::format("source {} {} serves the same file (the same length and "
                  "{})",
                  source + 1, report::RedactUrl(sources_.Url(source)),
                  c.Why == "its length alone" ? "nothing else to compare" : c.Why));
  if (c.result == SourceCheck::Result::kByLength && !lengthOnlySaid_.exchange(true)) {
    scribe::DefaultLogger()->Logf(
        kLevelWarn, "%s",
        "the sources can be checked against each other by their length alone: -checksum would "
        "check the whole file");
  }
  down(w);
}

std::optional<std::string> Downloader::sourceFailure(int source,
                                                     const transfer::Transfer::Result& r,
                                                     long status, const http::Verdict& verdict) {
  using Kind = http::Verdict::Kind;
  // No answer, or a refusal that may pass (a 5xx, a timeout): a few in a
  // row, not one, since networks drop connections and servers have bad
  // moments; what one such request left is asked for again, as without
  // mirrors.
  constexpr int kInARow = 3;
  const auto inARow = [&](const char* came, const std::string& what) -> std::optional<std::string> {
    if (sources_.FailedInARow(source) < kInARow) return std::nullopt;
    return fmt::format("{} requests in a row {} ({})", kInARow, came, what);
  };
  if (!r.HeadSeen) {
    if (r.Stalled) return std::nullopt;
    return inARow("brought no answer", r.Err ? r.Err.Message() : "no answer");
  }
  switch (verdict.kind) {
    case Kind::kAccept:
    case Kind::kBusy: return std::nullopt;
    case Kind::kRangeIgnored: return "it ignores ranges";
    case Kind::kChanged:
    case Kind::kDisagree: return verdict.Reason.Message();
    case Kind::kRefuse:
      if (http::SaysNoSuchFile(status)) return verdict.Reason.Message();
      return inARow("failed", verdict.Reason.Message());
  }
  return std::nullopt;
}

}  // namespace quayc
