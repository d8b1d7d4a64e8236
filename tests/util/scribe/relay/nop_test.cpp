/*
 * Checks the output that drops everything while reporting full success, the IsNop question that
 * recognises such writers, and a closer that does nothing.
 */
#include "util/scribe/relay/nop.h"

#include <gtest/gtest.h>

#include "tests/util/scribe/relay/recording_writer.h"

namespace {

// Write behaves the same for both settings, so IsNop can tell the two objects apart only by their
// answer.
class SometimesNop : public core::Writer, public relay::NopAware {
 public:
  explicit SometimesNop(bool nop) : nop_(nop) {}
  core::IoResult Write(std::string_view bytes) override { return {bytes.size(), core::Error()}; }
  bool IsNop() const noexcept override { return nop_; }

 private:
  bool nop_;
};

TEST(Nop, OutputTakesEverythingAndIsShared) {
  core::Writer& out = relay::NopOutput();
  // The same object is returned each time, so callers can recognise it by address.
  EXPECT_EQ(&out, &relay::NopOutput());
  const auto r = out.Write("dropped bytes");
  EXPECT_EQ(r.n, 13u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(out.Write("").n, 0u);
}

TEST(Nop, IsNopAsksTheCapability) {
  rapt_test::RecordingWriter plain;
  SometimesNop yes(true), no(false);
  EXPECT_TRUE(relay::IsNop(relay::NopOutput()));
  EXPECT_TRUE(relay::IsNop(yes));
  EXPECT_FALSE(relay::IsNop(no)) << "offering IsNop is not enough: it must answer true";
  EXPECT_FALSE(relay::IsNop(plain));
}

TEST(Nop, CloserSucceeds) {
  relay::nopCloser closer;
  EXPECT_FALSE(closer.Close());
  // Closing a second time is no error.
  EXPECT_FALSE(closer.Close());
}

}  // namespace
