/*
 * Checks that fields print as key=value pairs in brackets, with text bare at the top but quoted
 * inside an array, which prints as compact JSON.
 */
#include "util/scribe/log.h"

#include <gtest/gtest.h>

namespace scribe {
namespace {

TEST(FieldsTest, StringBracketsTheEntries) {
  const struct {
    Fields fields;
    std::string want;
  } cases[] = {
      {Fields{}, "[]"},
      {Fields{{"a", 1}}, "[a=1]"},
      {Fields{{"a", "text"}, {"b", true}, {"c", nlohmann::json::array({1, "x"})}, {"d", 1.5}},
       "[a=text b=true c=[1,\"x\"] d=1.5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.fields.String(), c.want);
  }
}

}  // namespace
}  // namespace scribe
