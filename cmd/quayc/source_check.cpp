/*
 * Judges from the head of one ranged answer whether a source serves the file already known, and on
 * what evidence. Status and length checks come first and can only refuse. Digests can then refuse
 * or confirm, a strong ETag can only confirm, and the matching length is what remains when neither
 * settles it.
 */
#include "cmd/quayc/source_check.h"

#include <fmt/format.h>

#include "cmd/quayc/http/digest_fields.h"
#include "cmd/quayc/report/safe_text.h"

namespace quayc {

namespace {

SourceCheck refuse(std::string why) { return {SourceCheck::Result::kRefused, std::move(why)}; }

}  // namespace

SourceCheck CheckSource(const Version& version, const http::ResponseHead& head) {
  if (version.Declared < 0) return refuse("the file's length is not known to compare");
  if (head.Status() == 200) return refuse("it ignores ranges");
  if (head.Status() != 206) return refuse("it answers " + head.StatusText());
  if (head.Length().Invalid) return refuse(head.Length().Invalid.Message());
  const std::optional<http::ContentRange>& range = head.Range();
  if (!range || !range->Total) return refuse("its answer names no length");
  if (*range->Total != version.Declared) {
    return refuse(fmt::format("it declares {} bytes, not {}", *range->Total, version.Declared));
  }
  // A digest of the whole file on both sides decides, one that differs
  // first: the same length and other bytes are another file.
  std::string equal;
  for (const http::ExpectedDigest& theirs : http::WholeFileDigests(head)) {
    for (const http::ExpectedDigest& ours : version.Digests) {
      if (ours.Algorithm != theirs.Algorithm) continue;
      const std::string name(http::AlgorithmName(ours.Algorithm));
      // A mismatch refuses even after another algorithm matched, so a match is only noted in equal
      // until both loops have ended.
      if (ours.Value != theirs.Value) return refuse("its " + name + " digest differs");
      equal = name;
    }
  }
  if (!equal.empty()) return {SourceCheck::Result::kByDigest, "the " + equal + " digest"};
  const http::Identity& theirs = head.Id();
  // Both tags must be strong, since a weak one promises equivalent content, not the same bytes.
  // Differing tags do not refuse: the result falls to the length.
  if (version.Id.StrongTag() && theirs.StrongTag() && version.Id.ETag == theirs.ETag) {
    return {SourceCheck::Result::kByETag, "ETag " + report::EscapeControls(theirs.ETag)};
  }
  return {SourceCheck::Result::kByLength, "its length alone"};
}

}  // namespace quayc
