/*
 * Fills a result in chained steps; the error has to be recorded before the contents, because it
 * decides whether they are kept.
 */
#include "util/scribe/relay/handler.h"

namespace relay {

PrintResult& PrintResult::withValue(const core::Value& v) noexcept {
  Value = &v;
  return *this;
}

PrintResult& PrintResult::withErr(core::Error err) noexcept {
  Error = std::move(err);
  if (Error) Written = -1;
  return *this;
}

PrintResult& PrintResult::withContents(std::string_view b) {
  if (Error) {
    Written = -1;
    Contents.clear();
    return *this;
  }
  Contents.assign(b);
  Written = static_cast<std::int64_t>(b.size());
  return *this;
}

}  // namespace relay
