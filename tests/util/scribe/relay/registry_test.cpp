/*
 * Checks that a new registry starts empty and returns added printers in insertion order as the
 * same objects, and that the default registry is a single instance separate from it.
 */
#include "util/scribe/relay/registry.h"

#include <gtest/gtest.h>

#include "util/scribe/relay/printer.h"

namespace {

TEST(Registry, HoldsPrintersInOrder) {
  auto registry = relay::NewRegistry();
  EXPECT_TRUE(registry->Printers().empty());
  auto a = relay::NewPrinter("a");
  auto b = relay::NewPrinter("b");
  registry->Add(a);
  registry->Add(b);
  const auto printers = registry->Printers();
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[0], a);
  EXPECT_EQ(printers[1], b);
  EXPECT_NE(registry.get(), &relay::defaultRegistry());
  EXPECT_EQ(&relay::defaultRegistry(), &relay::defaultRegistry());
}

}  // namespace
