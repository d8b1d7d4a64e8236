/*
 * Feeds the body to one hasher per expected digest while counting its bytes, then compares the
 * results once the count equals the range's size; index i means the same digest in expected_ and
 * hashers_.
 */
#include "cmd/quayc/http/range_check.h"

#include <fmt/format.h>

#include <utility>

namespace http {

RangeCheck::RangeCheck(std::vector<ExpectedDigest> expected, ByteSpan range)
    : expected_(std::move(expected)), range_(range) {
  for (const ExpectedDigest& d : expected_) hashers_.emplace_back(d.Algorithm);
}

void RangeCheck::Update(std::string_view bytes) {
  for (Hasher& h : hashers_) h.Update(bytes);
  seen_ += static_cast<std::int64_t>(bytes.size());
}

RangeCheck::Result RangeCheck::Finish() {
  // A range without a size gives -1, which the count never equals, so it ends as incomplete.
  if (seen_ != range_.Size().value_or(-1)) return Result::kIncomplete;
  for (std::size_t i = 0; i < expected_.size(); ++i) {
    const std::string got = hashers_[i].Final();
    if (got == expected_[i].Value) continue;
    // End is exclusive: 0 to 100 is printed as "0-99".
    why_ = fmt::format("bytes {}-{} do not match their {}: expected {}, got {}", range_.Begin,
                       range_.End.value_or(0) - 1, expected_[i].Source, HexOf(expected_[i].Value),
                       HexOf(got));
    return Result::kMismatch;
  }
  return Result::kMatch;
}

}  // namespace http
