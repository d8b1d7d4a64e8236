#include "cmd/quayc/output/lease_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using http::ByteSpan;
using output::LeaseWriter;
using schedule::SegmentTable;

class LeaseWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Error err = out_.Open((dir_ / "out").string(), false);
    ASSERT_FALSE(err) << err.Message();
  }
  std::string contents() { return testsupport::ReadFile(dir_ / "out"); }
  std::int64_t size(const std::string& name) {
    std::error_code err;
    const auto bytes = std::filesystem::file_size(dir_ / name, err);
    EXPECT_FALSE(err) << err.message();
    return static_cast<std::int64_t>(bytes);
  }

  testsupport::TempDir dir_;
  output::Output out_;
};

TEST_F(LeaseWriterTest, GathersAFullBufferBeforeWritingAndCountsOnlyWrittenBytes) {
  SegmentTable table(std::vector<ByteSpan>{{0, 100}}, 1000);
  LeaseWriter w(out_, 16);
  w.Begin(table, *table.Claim());
  auto r = w.Put("0123456789");
  EXPECT_EQ(r.Taken, 10u);
  EXPECT_EQ(table.Total(), 0);  // gathered, not written
  EXPECT_EQ(contents(), "");
  r = w.Put("abcdefghij");
  EXPECT_EQ(r.Taken, 10u);
  EXPECT_EQ(table.Total(), 16);  // one full buffer went out
  EXPECT_EQ(contents(), "0123456789abcdef");
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(table.Total(), 20);
  EXPECT_EQ(contents(), "0123456789abcdefghij");
  EXPECT_EQ(table.FirstMissing(), 20);  // released with its progress
}

TEST_F(LeaseWriterTest, StopsAtTheEndASplitMovedDown) {
  SegmentTable table(std::vector<ByteSpan>{{0, 100}}, 10);
  LeaseWriter w(out_, 8);
  w.Begin(table, *table.Claim());
  ASSERT_EQ(w.Put(std::string(20, 'a')).Taken, 20u);
  // Another worker splits: only the 20 bytes in hand were granted to the
  // owner, so the split takes the upper half of 20..99: 60..99.
  auto other = table.Claim();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->From, 60);
  auto r = w.Put(std::string(100, 'b'));
  EXPECT_TRUE(r.Ended);
  EXPECT_EQ(r.Taken, 40u);  // up to 59, never a byte of the other lease
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(contents(), std::string(20, 'a') + std::string(40, 'b'));
  EXPECT_EQ(table.Total(), 60);
}

TEST_F(LeaseWriterTest, WritesStartAtTheLeasesFirstMissingByte) {
  auto restored = SegmentTable::Restore({{ByteSpan{0, 10}, 4}}, 1000);
  SegmentTable& table = *restored;
  LeaseWriter w(out_);
  w.Begin(table, *table.Claim());
  EXPECT_EQ(w.Position(), 4);
  auto r = w.Put("456789xyz");
  EXPECT_EQ(r.Taken, 6u);
  EXPECT_TRUE(r.Ended);
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(contents(), std::string(4, '\0') + "456789");
  EXPECT_TRUE(table.Complete());
}

TEST_F(LeaseWriterTest, HeldBytesAreWrittenButCountOnlyOnceConfirmed) {
  SegmentTable table(std::vector<ByteSpan>{{0, 100}}, 1000);
  LeaseWriter w(out_, 8);
  w.Begin(table, *table.Claim());
  w.Hold();
  ASSERT_EQ(w.Put("wrongbytes").Taken, 10u);
  EXPECT_EQ(contents(), "wrongbyt") << "written";
  EXPECT_EQ(table.Total(), 0) << "not counted";
  EXPECT_EQ(out_.FrontAt(), 0) << "not landed";
  // Wrong: the same lease starts over at its first byte.
  w.Discard();
  EXPECT_EQ(w.Position(), 0);
  w.Hold();
  ASSERT_EQ(w.Put("rightbytes").Taken, 10u);
  EXPECT_FALSE(w.Confirm());
  EXPECT_EQ(table.Total(), 10);
  EXPECT_EQ(out_.FrontAt(), 10);
  ASSERT_EQ(w.Put("++").Taken, 2u);
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(contents(), "rightbytes++");
  EXPECT_EQ(table.Total(), 12);

  // Held bytes that are never confirmed stay missing.
  auto next = table.Claim();
  ASSERT_TRUE(next);
  w.Begin(table, *next);
  w.Hold();
  w.Put(std::string(20, 'h'));
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(table.Total(), 12);
  EXPECT_EQ(table.FirstMissing(), 12);
}

TEST_F(LeaseWriterTest, AFailedWriteCountsNothing) {
  SegmentTable table(std::vector<ByteSpan>{{0, 100}}, 1000);
  // Every write to this device fails with ENOSPC.
  output::Output full;
  ASSERT_FALSE(full.Open("/dev/full", false));
  LeaseWriter w(full, 4);
  w.Begin(table, *table.Claim());
  auto r = w.Put("abcdef");
  EXPECT_TRUE(r.Err);
  EXPECT_EQ(table.Total(), 0);
  (void)w.Finish();
  EXPECT_EQ(table.FirstMissing(), 0);
}

TEST_F(LeaseWriterTest, ReservesInStepsThatFollowWhatArrives) {
  // A file declared at 1 GiB of which 100 bytes arrive: the reservation is
  // one small step, not the declared length.
  const std::int64_t declared = std::int64_t{1} << 30;
  SegmentTable table(std::vector<ByteSpan>{{0, declared}});
  {
    LeaseWriter w(out_, 16);
    w.Begin(table, *table.Claim(), true);
    EXPECT_EQ(w.Put(std::string(100, 'x')).Taken, 100u);
    EXPECT_FALSE(w.Finish());
  }
  // The reservation ahead does not show in the size: the file is what
  // arrived, so a file left by a stopped run never looks complete.
  EXPECT_EQ(size("out"), 100);
  EXPECT_EQ(contents(), std::string(100, 'x'));

  // Without reserving (a length not known yet), the file is what was written.
  SegmentTable open(std::vector<ByteSpan>{{0, std::nullopt}});
  output::Output stream;
  ASSERT_FALSE(stream.Open((dir_ / "stream").string(), false));
  LeaseWriter w(stream, 16);
  w.Begin(open, *open.Claim());
  w.Put(std::string(100, 'y'));
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(size("stream"), 100);
}

// A slow connection's bytes count within moments, not once they fill a
// buffer: bytes that waited kMaxGatherAge go out with the next ones.
TEST_F(LeaseWriterTest, BytesThatWaitedAWhileAreWrittenWithTheNext) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point now{};
  SegmentTable table(std::vector<ByteSpan>{{0, 1 << 20}}, 1 << 30);
  LeaseWriter w(out_, std::stop_token(), LeaseWriter::kDefaultBuffer, [&] { return now; });
  w.Begin(table, *table.Claim());
  ASSERT_EQ(w.Put("abc").Taken, 3u);
  now += LeaseWriter::kMaxGatherAge - 1ms;
  ASSERT_EQ(w.Put("def").Taken, 3u);
  EXPECT_EQ(table.Total(), 0) << "the first bytes have not waited long enough";
  now += 1ms;
  ASSERT_EQ(w.Put("gh").Taken, 2u);
  EXPECT_EQ(table.Total(), 8);
  EXPECT_EQ(contents(), "abcdefgh");
  // The age counts from the first byte gathered after that write.
  now += LeaseWriter::kMaxGatherAge;
  ASSERT_EQ(w.Put("i").Taken, 1u);
  now += 1ms;
  ASSERT_EQ(w.Put("j").Taken, 1u);
  EXPECT_EQ(table.Total(), 8);
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(contents(), "abcdefghij");
}

// A lease's rate is measured from its first byte, so its request's round
// trip is left out; it shows once the lease has run 200 ms, or, a piece of a
// window, brought 1 MiB over at least 10 ms; not on a burst alone.
TEST_F(LeaseWriterTest, TheRateCountsFromTheFirstByte) {
  using namespace std::chrono_literals;
  constexpr std::int64_t KiB = 1 << 10;
  struct Put {
    std::chrono::milliseconds at;
    std::int64_t bytes;
  };
  struct Case {
    const char* name;
    bool window;
    std::vector<Put> puts;
    std::chrono::milliseconds askedAt;
    double rate;  // bytes per second
  };
  const std::vector<Put> mibIn10ms = {{100ms, 512 * KiB}, {110ms, 512 * KiB}};
  const Case cases[] = {
      {"nothing yet", false, {}, 100ms, 0},
      {"a piece: 1 MiB in 10 ms, a round trip after the request", true, mibIn10ms, 110ms,
       1024.0 * KiB / 0.010},
      {"a lease: 1 MiB in 10 ms is not yet 200 ms", false, mibIn10ms, 110ms, 0},
      {"half a MiB, not yet 200 ms", true, {{100ms, 512 * KiB}}, 250ms, 0},
      {"half a MiB over 200 ms", false, {{100ms, 512 * KiB}}, 300ms, 512.0 * KiB / 0.200},
      {"a burst of 1 MiB at once", true, {{100ms, 1024 * KiB}}, 105ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point now{};
    SegmentTable table(std::vector<ByteSpan>{{0, 4 << 20}}, 1 << 30);
    if (c.window) table.Window(4 << 20, 4 << 20);
    LeaseWriter w(out_, std::stop_token(), LeaseWriter::kDefaultBuffer, [&] { return now; });
    w.Begin(table, *table.Claim());
    for (const Put& p : c.puts) {
      now = std::chrono::steady_clock::time_point(p.at);
      ASSERT_EQ(w.Put(std::string(static_cast<std::size_t>(p.bytes), 'x')).Taken,
                static_cast<std::size_t>(p.bytes));
    }
    now = std::chrono::steady_clock::time_point(c.askedAt);
    EXPECT_DOUBLE_EQ(w.Rate(), c.rate);
    EXPECT_FALSE(w.Finish());
  }
}

}  // namespace
