/*
 * Lands spans on a Front and checks that a FrontHasher reads them back in file order, hashes them
 * and compares the digests. The hasher follows the Front from byte 0, pulls what the front has
 * passed from a Source in the background, and gives its verdict in Finish, which is told the total
 * length. The Front and the byte source are declared before the hasher, so they outlive it. The
 * count of bytes read is how a test sees what the hasher has done so far.
 */
#include "cmd/quayc/output/front_hasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "cmd/quayc/output/stream_window.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using http::DigestAlgorithm;
using http::ExpectedDigest;
using output::Front;
using output::FrontHasher;

// A wrong digest is made by passing other bytes than the body, such as the body without its first
// byte.
ExpectedDigest digestOf(DigestAlgorithm a, std::string_view bytes, std::string source) {
  http::Hasher h(a);
  h.Update(bytes);
  return {a, h.Final(), std::move(source)};
}

// The bytes a test has landed, read back as a file would be, counting what
// was read; a read that reaches byte failAt fails.
class bytesSource {
 public:
  explicit bytesSource(std::string bytes, std::int64_t failAt = -1)
      : bytes_(std::move(bytes)), failAt_(failAt) {}
  // The function captures this, so the bytesSource must stay alive and in place for as long as a
  // hasher may read.
  FrontHasher::Source Source() {
    return
        [this](std::int64_t at, std::span<char> buf) -> std::pair<std::string_view, core::Error> {
          // The end of the requested buffer decides, not the bytes available: with failAt 3, a
          // read of 6 bytes at 0 fails and one of 3 bytes passes. A negative failAt turns failures
          // off.
          if (failAt_ >= 0 && at + static_cast<std::int64_t>(buf.size()) > failAt_)
            return {{}, core::Error::New("read failed")};
          // A read near the end is cut to what is left; at must not lie past the end, since the
          // subtraction is unsigned.
          const std::size_t n = std::min(buf.size(), bytes_.size() - static_cast<std::size_t>(at));
          std::copy_n(bytes_.data() + at, n, buf.data());
          read_ += static_cast<std::int64_t>(n);
          return {std::string_view(buf.data(), n), {}};
        };
  }
  std::int64_t Read() const { return read_.load(); }

 private:
  std::string bytes_;
  std::int64_t failAt_;
  // Atomic because the hasher adds to it in the background while the test polls it.
  std::atomic<std::int64_t> read_{0};
};

TEST(FrontHasher, HashesInOrderAsTheFrontPassesAndChecksEveryDigest) {
  const std::string body = testsupport::RandomBytes(3 << 20, 4);
  struct Case {
    const char* name;
    std::vector<ExpectedDigest> expected;
    core::Error verdict;
  };
  const Case cases[] = {
      {"one that matches", {digestOf(DigestAlgorithm::kSha256, body, "-checksum sha256")}, {}},
      {"two algorithms, both right",
       {digestOf(DigestAlgorithm::kSha256, body, "a"), digestOf(DigestAlgorithm::kMd5, body, "b")},
       {}},
      {"one of two wrong",
       {digestOf(DigestAlgorithm::kSha256, body, "a"),
        digestOf(DigestAlgorithm::kSha256, body.substr(1), "b")},
       output::ErrDigestMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Front front;
    bytesSource source(body);
    FrontHasher hasher(front, front.Follow(0), source.Source(), c.expected);
    // Landed out of order: the hasher reads each byte once, behind the front.
    front.Land(1 << 20, 3 << 20);
    // Gives the hasher time to read too early: 2 MiB have landed, but the front is still at 0.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(source.Read(), 0);
    front.Land(0, 1 << 20);
    EXPECT_EQ(hasher.Finish(3 << 20, std::stop_token()), c.verdict);
    // Holds for two algorithms as well: both are fed from a single pass over the bytes.
    EXPECT_EQ(source.Read(), 3 << 20);
  }
}

TEST(FrontHasher, ADigestOfANewAlgorithmIsTakenOnlyBeforeTheFirstByte) {
  const std::string body = "abcdef";
  Front front;
  bytesSource source(body);
  FrontHasher hasher(front, front.Follow(0), source.Source(),
                     {digestOf(DigestAlgorithm::kSha256, body, "first")});
  EXPECT_TRUE(hasher.Expect(digestOf(DigestAlgorithm::kSha512, body, "before")));
  front.Land(0, 3);
  // Waits, for about a second at least, until the first 3 bytes have been read. Without it the MD5
  // digest below could still come in time and be accepted.
  for (int i = 0; i < 1000 && source.Read() < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(hasher.Expect(digestOf(DigestAlgorithm::kMd5, body, "too late")));
  EXPECT_TRUE(hasher.Expect(digestOf(DigestAlgorithm::kSha512, body, "same algorithm")));
  front.Land(3, 6);
  EXPECT_FALSE(hasher.Finish(6, std::stop_token()));
}

TEST(FrontHasher, AStopOrAFailedReadIsNoVerdict) {
  const std::string body = "abcdef";
  {
    Front front;
    bytesSource source(body);
    FrontHasher hasher(front, front.Follow(0), source.Source(),
                       {digestOf(DigestAlgorithm::kSha256, body, "x")});
    // Only 3 of the 6 bytes land, so Finish has to end on the stop, not on a comparison.
    front.Land(0, 3);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(hasher.Finish(6, stop.get_token()), output::ErrWriteStopped);
  }
  Front front;
  bytesSource source(body, 3);
  FrontHasher hasher(front, front.Follow(0), source.Source(),
                     {digestOf(DigestAlgorithm::kSha256, body, "x")});
  front.Land(0, 6);
  EXPECT_EQ(hasher.Finish(6, std::stop_token()).Message(), "read failed");
}

}  // namespace
