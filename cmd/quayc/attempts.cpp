/*
 * Sorts a finished pass, keeps the row of failures, and words the line that ends a run.
 */
#include "cmd/quayc/attempts.h"

#include <fmt/format.h>

namespace quayc {

Attempts::Pass Attempts::Judge(bool probeFailed, bool brought, bool switched) {
  // Tested first, so a failed probe counts as a failure even when bytes came or the mode switched.
  if (probeFailed) return Pass::kFailed;
  if (brought) return Pass::kBrought;
  return switched ? Pass::kSwitched : Pass::kFailed;
}

bool Attempts::Count(Pass pass) {
  switch (pass) {
    case Pass::kBrought: failed_ = 0; break;
    case Pass::kFailed: ++failed_; break;
    // Neither a failure nor a byte: the row goes on as it stood.
    case Pass::kSwitched: break;
  }
  // With limit 2, the passes failed, switched, failed leave the row at 1, 1, 2, and the third
  // gives up.
  return limit_ > 0 && failed_ >= limit_;
}

std::string GiveUpText(std::int32_t failed, const std::string& failure, bool untrusted,
                       const std::string& next) {
  std::string text =
      failed == 1 ? std::string("gave up after 1 attempt that brought no byte")
                  : fmt::format("gave up after {} attempts in a row that brought no byte", failed);
  if (!failure.empty()) text += ": " + failure;
  if (untrusted) text += "; SSL_CERT_FILE names the trusted roots";
  return text + next;
}

}  // namespace quayc
