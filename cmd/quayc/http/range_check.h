// RangeCheck: the digests a 206 answer gives of the range it carries (its
// Content-Digest), checked against the body as it arrives. Belongs to the
// worker that reads the answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quayc/http/byte_span.h"
#include "cmd/quayc/http/digest.h"

namespace http {

class RangeCheck {
 public:
  // range: the bytes the answer carries (closed).
  RangeCheck(std::vector<ExpectedDigest> expected, ByteSpan range);

  // The next bytes of the body, in order, up to the range's end.
  void Update(std::string_view bytes);

  enum class Result {
    kMatch,       // every digest matches the whole range
    kMismatch,    // one does not (Why says which)
    kIncomplete,  // the body stopped before the range's end: nothing to tell
  };
  Result Finish();
  // "bytes 0-99 do not match their Content-Digest sha-256: expected <hex>,
  // got <hex>" for the first digest that did not match.
  const std::string& Why() const { return why_; }
  const ByteSpan& Range() const { return range_; }

 private:
  std::vector<ExpectedDigest> expected_;
  std::vector<Hasher> hashers_;  // one per digest expected, in its order
  ByteSpan range_;
  std::int64_t seen_ = 0;
  std::string why_;
};

}  // namespace http
