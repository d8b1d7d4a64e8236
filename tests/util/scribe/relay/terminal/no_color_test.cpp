/*
 * Pins how the value is judged: null and the empty string ask for nothing, while each non-empty
 * text tried, even "0", "false" or a lone space, counts as a request.
 */
#include "util/scribe/relay/terminal/no_color.h"

#include <gtest/gtest.h>

namespace {

TEST(NoColorRequested, AnyNonEmptyValueAsksForPlainOutput) {
  const struct {
    const char* value;
    bool requested;
  } cases[] = {
      {nullptr, false}, {"", false}, {"1", true}, {"0", true}, {"false", true}, {" ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(terminal::noColorRequested(c.value), c.requested);
  }
}

}  // namespace
