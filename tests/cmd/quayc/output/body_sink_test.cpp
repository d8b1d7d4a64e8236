#include "cmd/quayc/output/body_sink.h"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quayc/schedule/pass.h"
#include "tests/support/temp_dir.h"

namespace {

using http::ByteSpan;
using output::BodySink;
using output::LeaseWriter;
using schedule::SegmentTable;

class BodySinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Error err = out_.Open((dir_ / "out").string(), false);
    ASSERT_FALSE(err) << err.Message();
  }

  testsupport::TempDir dir_;
  output::Output out_;
  std::stop_source stop_;
};

// A walking body (the probe's) that reaches the end of a lease takes the
// segment after it before it gives its own back. Given back first, a worker
// waiting for room under a rate cap could take the next segment in between,
// and the walk's bytes already on their way were fetched a second time.
TEST_F(BodySinkTest, AWalkHoldsTheNextSegmentBeforeItGivesItsLeaseBack) {
  constexpr int kSegments = 2000;
  std::vector<ByteSpan> plan;
  for (int i = 0; i < kSegments; ++i) plan.push_back({i * 10, i * 10 + 10});
  SegmentTable table(plan, 1);
  // A cap no lease's rate stays under: while the walk holds a lease, no
  // other worker has room.
  table.Cap(1);
  schedule::Pass pass(stop_.get_token());
  LeaseWriter w(out_, 16);
  BodySink sink(table, w, pass, BodySink::Walk::kOnward, true);
  sink.Start(0, std::nullopt);
  w.Begin(table, *table.ClaimAt(0));
  // A worker waiting for room, woken by every lease given back.
  std::optional<SegmentTable::Lease> taken;
  std::stop_source waiting;
  std::thread other([&] { taken = table.AwaitClaim(waiting.get_token()); });
  for (int i = 0; i < kSegments; ++i) {
    ASSERT_TRUE(sink.Take(std::string(10, 'a'))) << "segment " << i;
  }
  sink.Finish(false);
  waiting.request_stop();
  other.join();
  EXPECT_FALSE(taken.has_value()) << "the waiting worker took " << taken->From;
  EXPECT_EQ(table.Total(), kSegments * 10);
}

}  // namespace
