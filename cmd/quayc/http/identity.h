// The identity of one version of the server's file, as its answers name it:
// the entity tag and the Last-Modified date. The rules that tell two answers
// apart, and the If-Range value a ranged request sends, live here so the
// answer rules and the state file compare versions the same way. Pure
// values and functions; thread-compatible.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The ETag header's value when it is a well-formed entity tag, strong
// ("...") or weak (W/"..."), after trimming blanks; empty otherwise. Bytes
// above 0x7e are allowed by the grammar but refused here, so a kept tag is
// plain ASCII and compares byte for byte.
std::string EntityTag(std::string_view header);

// The ETag header's value when it is a strong entity tag; empty for a weak,
// malformed or absent tag.
std::string StrongETag(std::string_view header);

struct Identity {
  // A well-formed entity tag as EntityTag gives it (weak ones included);
  // empty when none was sent or it was malformed.
  std::string ETag;
  // Last-Modified as sent, blanks trimmed; empty when absent.
  std::string LastModified;

  friend bool operator==(const Identity&, const Identity&) = default;

  // From the raw header values (absent headers as nullopt or empty).
  static Identity From(std::optional<std::string_view> etag,
                       std::optional<std::string_view> lastModified);

  bool Empty() const { return ETag.empty() && LastModified.empty(); }
  bool StrongTag() const { return !ETag.empty() && ETag.front() == '"'; }
  // What a ranged request sends as If-Range: the strong ETag, else the date
  // (a weak tag may not be sent there); empty when there is neither.
  std::string IfRange() const;
};

// How two identities compare, each validator only where both sides have it:
//   - two entity tags whose opaque parts differ (weak or strong) prove a
//     change; two equal strong tags prove the same version;
//   - otherwise two dates decide, when both are there;
//   - otherwise nothing can be told.
struct Comparison {
  enum class Result { kSame, kDiffers, kUnknown };
  Result result = Result::kUnknown;
  // For kDiffers: "ETag <now> instead of <known>" or "Last-Modified <now>
  // instead of <known>", the values as they stand (the caller escapes).
  std::string Why;
};
Comparison Compare(const Identity& known, const Identity& now);

}  // namespace http
