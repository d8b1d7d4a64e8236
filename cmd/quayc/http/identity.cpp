#include "cmd/quayc/http/identity.h"

#include <fmt/format.h>

#include "cmd/quayc/http/response_head.h"

namespace http {

namespace {

// The tag without its weakness prefix: what the weak comparison compares.
std::string_view opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

}  // namespace

std::string EntityTag(std::string_view header) {
  header = TrimBlanks(header);
  // entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE; etagc excludes DQUOTE,
  // blanks and controls.
  std::string_view quoted = opaque(header);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::string();
  for (char c : quoted.substr(1, quoted.size() - 2)) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == '"' || u >= 0x7f) return std::string();
  }
  return std::string(header);
}

std::string StrongETag(std::string_view header) {
  std::string tag = EntityTag(header);
  return tag.starts_with("W/") ? std::string() : tag;
}

Identity Identity::From(std::optional<std::string_view> etag,
                        std::optional<std::string_view> lastModified) {
  Identity id;
  if (etag) id.ETag = std::string(TrimBlanks(*etag));
  if (lastModified) id.LastModified = std::string(TrimBlanks(*lastModified));
  return id;
}

bool Identity::StrongTag() const { return !OpaqueTag() && ETag.starts_with('"'); }

bool Identity::OpaqueTag() const { return !ETag.empty() && EntityTag(ETag) != ETag; }

std::string Identity::IfRange() const { return StrongTag() ? ETag : LastModified; }

Comparison Compare(const Identity& known, const Identity& now) {
  using Result = Comparison::Result;
  if (!known.ETag.empty() && !now.ETag.empty()) {
    if (opaque(known.ETag) != opaque(now.ETag)) {
      return {Result::kDiffers, fmt::format("ETag {} instead of {}", now.ETag, known.ETag)};
    }
    // Weak tags that are equal say only that the two answers are
    // equivalent, not that their bytes are: the date may still tell.
    if (known.StrongTag() && now.StrongTag()) return {Result::kSame, {}};
    // Equal opaque tags, neither weak, name one version unless the dates,
    // when both sides have one, say otherwise: what such a tag promises is
    // not known.
    if (!known.ETag.starts_with("W/") && !now.ETag.starts_with("W/") &&
        (known.LastModified.empty() || now.LastModified.empty())) {
      return {Result::kSame, {}};
    }
  }
  if (!known.LastModified.empty() && !now.LastModified.empty()) {
    if (known.LastModified != now.LastModified) {
      return {Result::kDiffers,
              fmt::format("Last-Modified {} instead of {}", now.LastModified, known.LastModified)};
    }
    return {Result::kSame, {}};
  }
  return {};
}

}  // namespace http
