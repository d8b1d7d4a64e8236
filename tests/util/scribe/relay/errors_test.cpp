/*
 * Pins the texts of the relay's fixed error values and shows that they compare by identity, not by
 * text.
 */
#include "util/scribe/relay/errors.h"

#include <gtest/gtest.h>

namespace {

TEST(Errors, TextsAndIdentity) {
  EXPECT_EQ(relay::ErrCanceled.Message(), "canceled");
  EXPECT_EQ(relay::ErrSkipped.Message(), "skipped");
  EXPECT_EQ(relay::ErrHandled.Message(), "handled");
  EXPECT_EQ(relay::ErrNotResponsible.Message(),
            "this marshaler is not responsible for this type of data");
  EXPECT_EQ(relay::ErrNoMarshaler.Message(), "no marshaler found for this type of dat");
  EXPECT_EQ(relay::ErrNoMarshaler.Message().size(), 39u);

  // Recognised by identity: the same text made elsewhere is another error.
  EXPECT_FALSE(core::Error::New("handled") == relay::ErrHandled);
  // A copy keeps the identity, so an error can be passed on by value and still be recognised by
  // comparison.
  const core::Error copy = relay::ErrHandled;
  EXPECT_EQ(copy, relay::ErrHandled);
  EXPECT_FALSE(relay::ErrHandled == relay::ErrSkipped);
}

}  // namespace
