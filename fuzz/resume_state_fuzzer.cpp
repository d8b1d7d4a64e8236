// The resume state file: whatever a killed run, a full disk or another
// program left beside the output. A state that parses must be one the
// downloader can trust as it stands, and must survive its own round trip.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quayc/output/resume_state.h"
#include "fuzz/check.h"

namespace {

void checkSpans(const output::ResumeState& state) {
  std::int64_t limit = INT64_MAX;
  if (state.Length >= 0) limit = state.Length;
  if (state.Cap > 0 && state.Cap < limit) limit = state.Cap;
  std::int64_t previousEnd = -1;
  for (const http::ByteSpan& s : state.Written) {
    fuzz::Check(s.End.has_value(), "a written span is closed");
    fuzz::Check(s.Begin >= 0 && s.Begin < *s.End, "a span is non-empty and not negative");
    fuzz::Check(s.Begin > previousEnd, "spans are sorted, apart and merged");
    fuzz::Check(*s.End <= limit, "no span ends past the length or the cap");
    previousEnd = *s.End;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string tag = http::EntityTag(text);
  fuzz::Check(tag.empty() || (tag.size() >= 2 && tag.back() == '"'), "an entity tag is quoted");
  fuzz::Check(http::EntityTag(tag) == tag, "EntityTag keeps what it returns");
  const std::string strong = http::StrongETag(text);
  fuzz::Check(strong.empty() || strong == tag, "a strong tag is an entity tag");

  // Whatever a server sends as its ETag survives the state file's round
  // trip, so the next run compares the very bytes.
  const output::ResumeState made =
      output::ResumeState::New("http://h/", 1, -1, http::Identity::From(text, std::nullopt));
  auto [back, backErr] = output::ResumeState::Parse(made.Serialize());
  fuzz::Check(!backErr && back == made, "a state of any ETag survives its round trip");
  fuzz::Check(made.Saved().ETag == http::Identity::From(text, std::nullopt).ETag,
              "the state names the version by the tag as sent");

  auto [state, err] = output::ResumeState::Parse(text);
  if (err) {
    fuzz::Check(!err.Message().empty(), "a refusal gives a reason");
    fuzz::Check(state == output::ResumeState(), "a refused text yields no state");
    return 0;
  }
  checkSpans(state);
  fuzz::Check(state.Length >= -1 && (state.Cap == -1 || state.Cap > 0), "length and cap in range");
  fuzz::Check(state.ETag.empty() || http::EntityTag(state.ETag) == state.ETag,
              "a parsed ETag is an entity tag");
  fuzz::Check(state.OpaqueETag.empty() || (state.ETag.empty() && state.Saved().OpaqueTag()),
              "a parsed opaque tag is no entity tag, and stands alone");
  auto [again, againErr] = output::ResumeState::Parse(state.Serialize());
  fuzz::Check(!againErr, "a parsed state serializes to a valid text");
  fuzz::Check(again.Serialize() == state.Serialize(), "the round trip is stable");
  return 0;
}
