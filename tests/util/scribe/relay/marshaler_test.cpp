/*
 * Checks MarshalerFunc, which lets a plain function serve as a Marshaler, and fromMarshaled, which
 * makes one from a value that marshals itself.
 */
#include "util/scribe/relay/marshaler.h"

#include <gtest/gtest.h>

#include "util/scribe/relay/errors.h"

namespace {

struct SelfMarshaling : core::Value, relay::Marshaled {
  // Mutable because Marshal is const.
  mutable int calls = 0;
  relay::BytesResult Marshal() const override {
    ++calls;
    return {"self", core::Error()};
  }
};

struct Other : core::Value {};

TEST(MarshalerFunc, CallsItsFunctionWithTheValue) {
  const core::Value* seen = nullptr;
  const relay::MarshalerFunc f([&seen](const core::Value& v) {
    seen = &v;
    return relay::BytesResult{"out", core::Error()};
  });
  ASSERT_TRUE(f);
  Other v;
  const relay::Marshaler& asInterface = f;
  const auto r = asInterface.Marshal(v);
  EXPECT_EQ(r.b, "out");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(seen, &v);
}

TEST(MarshalerFunc, EmptyOneSkips) {
  // An empty one tests false and answers ErrSkipped instead of calling a function that is not
  // there.
  const relay::MarshalerFunc none;
  EXPECT_FALSE(none);
  const auto r = none.Marshal(Other());
  EXPECT_EQ(r.err, relay::ErrSkipped);
  EXPECT_TRUE(r.b.empty());
}

TEST(FromMarshaled, IgnoresItsArgumentAndAsksTheCapturedValue) {
  SelfMarshaling captured;
  const relay::MarshalerFunc f = relay::fromMarshaled(captured);
  const auto r = f.Marshal(Other());
  EXPECT_EQ(r.b, "self");
  // The count rises on the original object, so the function refers to it and must not outlive it.
  EXPECT_EQ(captured.calls, 1);
}

}  // namespace
