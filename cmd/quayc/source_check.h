// Whether another source of the file (-mirror) serves the file the run
// fetches, told from its answer to a one-byte ranged request against the
// version the first source's probe accepted. A pure function.
#pragma once

#include <string>

#include "cmd/quayc/http/response_head.h"
#include "cmd/quayc/version.h"

namespace quayc {

struct SourceCheck {
  enum class Result {
    kRefused,   // not the file, or not a source to fetch ranges from: Why says why
    kByDigest,  // the same length and an equal digest of the whole file
    kByETag,    // the same length and the same strong ETag (one server farm)
    kByLength,  // the same length, and nothing else both sides name to compare
  };
  Result result = Result::kRefused;
  // For kRefused: "declares 2000 bytes, not 1000"; for a use: how it was
  // told ("the sha256 digest", "ETag \"v1\"", "its length alone").
  std::string Why;
  bool Usable() const { return result != Result::kRefused; }
};

// head is the source's answer to "Range: bytes=0-0" (its final head); version
// the file as the first source declared it.
SourceCheck CheckSource(const Version& version, const http::ResponseHead& head);

}  // namespace quayc
