#include "cmd/quayc/sources.h"

#include <gtest/gtest.h>

namespace {

using quayc::Sources;
constexpr double MiB = 1 << 20;

// -u, three times faster a connection than the mirror, refuses a third
// connection while two work: only its ceiling comes down, the refused
// worker goes to the mirror, and the mirror's workers neither move to -u
// nor cut their answers short for it. Once every source has a ceiling,
// they take the sum, and a new connection finds no room.
TEST(Sources, ARefusalLowersOnlyItsSourcesCeiling) {
  Sources s("http://a.test/f", {});
  s.AddMirror("http://b.test/f", {});
  s.Accept(1, {});
  for (int n = 0; n < 3; ++n) s.Join(0);  // connections 1, 2 and 3
  s.Join(1);                              // connection 4
  EXPECT_EQ(s.Choose(0, 3 * MiB, 1, 8), 0);
  EXPECT_EQ(s.Choose(0, 3 * MiB, 2, 8), 0);
  EXPECT_EQ(s.Takes(), 0) << "no source has a ceiling";

  s.Refused(0, 2, "HTTP 503 Service Unavailable");
  EXPECT_EQ(s.Takes(), 0) << "the mirror takes any number";
  EXPECT_EQ(s.Choose(0, 0, 3, 8), 1) << "the refused worker moves";
  EXPECT_EQ(s.Choose(1, 1 * MiB, 4, 8), 1) << "-u is faster, but full";
  EXPECT_TRUE(s.KeepOn(1, 4, 1 * MiB));
  EXPECT_EQ(s.ChooseNew(), 1);

  s.Refused(1, 2, "HTTP 429 Too Many Requests");
  EXPECT_EQ(s.Takes(), 4);
  EXPECT_EQ(s.ChooseNew(), -1);
  // A ceiling only comes down.
  s.Refused(0, 3, "HTTP 503 Service Unavailable");
  EXPECT_EQ(s.Takes(), 4);
  s.Refused(0, 1, "HTTP 503 Service Unavailable");
  EXPECT_EQ(s.Takes(), 3);
  // A dropped source takes nothing.
  (void)s.Drop(1, "gone");
  EXPECT_EQ(s.Takes(), 1);
}

}  // namespace
