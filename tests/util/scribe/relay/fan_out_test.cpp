/*
 * Checks that fanOutWriter hands each write to its members in order, the separate last one at the
 * end, and goes on after a failure while still reporting it. Recorders stand for the members.
 */
#include "util/scribe/relay/fan_out.h"

#include <gtest/gtest.h>

#include "tests/util/scribe/relay/recording_writer.h"

namespace {

using rapt_test::RecordingWriter;

TEST(FanOut, EveryMemberGetsEveryWriteInOrder) {
  // The recorders share one journal, in which each enters its name, so it shows the order across
  // members.
  std::vector<std::string> journal;
  RecordingWriter a("a", &journal), b("b", &journal), last("last", &journal);
  relay::fanOutWriter fan({&a, &b}, &last);
  const auto r = fan.Write("line");
  EXPECT_EQ(r.n, 4u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(journal, (std::vector<std::string>{"a", "b", "last"}));
  EXPECT_EQ(last.Writes(), std::vector<std::string>{"line"});
}

// A failing member (a log file on a full disk) must not silence the members
// after it (the console); the fan-out still reports the failure.
TEST(FanOut, FailingMemberDoesNotStopTheOthers) {
  const core::Error diskFull = core::Error::New("write log: no space left on device");
  const core::Error later = core::Error::New("later failure");
  RecordingWriter file, other, console;
  file.FailWith(diskFull);
  other.FailWith(later);
  relay::fanOutWriter fan({&file, &other}, &console);

  const auto r = fan.Write("entry\n");
  // The two members fail with different errors, so returning the latest one would be noticed.
  EXPECT_EQ(r.err, diskFull) << "the first error met is returned";
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(file.Writes(), std::vector<std::string>{"entry\n"});
  EXPECT_EQ(other.Writes(), std::vector<std::string>{"entry\n"});
  EXPECT_EQ(console.Writes(), std::vector<std::string>{"entry\n"});
}

TEST(FanOut, ShortWriteIsAnError) {
  RecordingWriter partial, console;
  partial.TakeAtMost(2);
  relay::fanOutWriter fan({&partial}, &console);
  const auto r = fan.Write("12345");
  EXPECT_EQ(r.err, core::ErrShortWrite);
  // Taking 2 of 5 bytes counts as a failure, and the short count is passed on.
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(console.All(), "12345");

  EXPECT_FALSE(fan.Write("").err) << "an empty write is taken whole by everyone";
}

TEST(FanOut, NestedFanOutsAreFlattened) {
  RecordingWriter a, b, c, d;
  // A null last writer is allowed and adds no member.
  relay::fanOutWriter inner({&b, &c}, nullptr);
  relay::fanOutWriter outer({&a, &inner}, &inner);
  // The inner fan-out is given twice, so its members appear twice: flattening does not remove
  // duplicates.
  EXPECT_EQ(outer.members(), (std::vector<core::Writer*>{&a, &b, &c, &b, &c}));
  relay::fanOutWriter lastOnly({}, &d);
  EXPECT_EQ(lastOnly.members(), std::vector<core::Writer*>{&d});
}

}  // namespace
