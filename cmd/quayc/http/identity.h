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
  // The ETag as sent, blanks trimmed; empty when none was sent. A value
  // that is no entity tag EntityTag keeps (bytes above 0x7e, a control
  // character, no quotes) is opaque: its bytes are still the version's
  // name, compared byte for byte, but never sent back (see OpaqueTag).
  std::string ETag;
  // Last-Modified as sent, blanks trimmed; empty when absent.
  std::string LastModified;

  friend bool operator==(const Identity&, const Identity&) = default;

  // From the raw header values (absent headers as nullopt or empty).
  static Identity From(std::optional<std::string_view> etag,
                       std::optional<std::string_view> lastModified);

  bool Empty() const { return ETag.empty() && LastModified.empty(); }
  // A well-formed strong entity tag: one that may be sent as If-Range.
  bool StrongTag() const;
  // An ETag that is no entity tag EntityTag keeps: it can only be
  // compared, never asked for.
  bool OpaqueTag() const;
  // What a ranged request sends as If-Range: the strong ETag, else the date
  // (a weak or an opaque tag may not be sent there); empty when there is
  // neither.
  std::string IfRange() const;
};

// How two identities compare, each validator only where both sides have it:
//   - two tags whose bytes differ, weak prefix aside (weak, strong or
//     opaque), prove a change; two equal tags that are not weak prove the
//     same version;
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
