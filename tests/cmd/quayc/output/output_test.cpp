#include "cmd/quayc/output/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "cmd/quayc/http/digest.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// A pipe whose read side the test holds; the output opens its write side by
// its /proc name, as it would a FIFO or standard output.
class pipeEnds {
 public:
  pipeEnds() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    read_ = core::File(fds[0], "pipe read");
    write_ = core::File(fds[1], "pipe write");
  }
  std::string WriteName() const { return "/proc/self/fd/" + std::to_string(write_.Fd()); }
  // Reads until n bytes have come or ten seconds pass.
  std::string Read(std::size_t n) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{read_.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      const ssize_t got = ::read(read_.Fd(), buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Fills the pipe until it takes no more.
  void Fill() {
    const int flags = ::fcntl(write_.Fd(), F_GETFL);
    ASSERT_EQ(::fcntl(write_.Fd(), F_SETFL, flags | O_NONBLOCK), 0);
    const std::string junk(65536, 'j');
    while (::write(write_.Fd(), junk.data(), junk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
  }
  std::size_t Capacity() const {
    return static_cast<std::size_t>(::fcntl(read_.Fd(), F_GETPIPE_SZ));
  }
  void CloseRead() { (void)read_.Close(); }
  void CloseWrite() { (void)write_.Close(); }

 private:
  core::File read_;
  core::File write_;
};

TEST(OutputInOrder, WritesLandInAnyOrderAndReachThePipeInOrder) {
  pipeEnds pipe;
  output::Output out(64);
  ASSERT_FALSE(out.Open(pipe.WriteName(), false));
  pipe.CloseWrite();  // the output has a description of its own
  EXPECT_TRUE(out.InOrder());
  const std::string body = testsupport::RandomBytes(200, 7);
  // Later bytes first: they wait in the window until the front reaches them.
  ASSERT_FALSE(out.Write(std::string_view(body).substr(40, 20), 40));
  ASSERT_FALSE(out.Write(std::string_view(body).substr(20, 20), 20));
  EXPECT_EQ(out.FrontAt(), 0);
  ASSERT_FALSE(out.Write(std::string_view(body).substr(0, 20), 0));
  EXPECT_EQ(out.FrontAt(), 60);
  // More than the window in one write: it goes through as the pipe drains.
  ASSERT_FALSE(out.Write(std::string_view(body).substr(60), 60));
  EXPECT_EQ(pipe.Read(body.size()), body);
  // A later pass fetching bytes the pipe has already got: dropped.
  ASSERT_FALSE(out.Write(std::string_view(body).substr(0, 100), 0));
  EXPECT_FALSE(out.Close(nullptr, true));
  EXPECT_EQ(pipe.Read(1), "") << "nothing more, and the write side closed";
}

TEST(OutputInOrder, AWriterWaitsForRoomUntilTheReaderTakesItOrAStopComes) {
  pipeEnds pipe;
  output::Output out(64);
  ASSERT_FALSE(out.Open(pipe.WriteName(), false));
  pipe.Fill();
  const std::size_t junk = pipe.Capacity();
  ASSERT_FALSE(out.Write(std::string(64, 'a'), 0));  // fills the window
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return out.Write(std::string(10, 'b'), 64, 0, true, stop.get_token());
  });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the window is full";
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), output::ErrWriteStopped);

  auto later = std::async(std::launch::async, [&] { return out.Write(std::string(10, 'b'), 64); });
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(pipe.Read(junk).size(), junk);
  EXPECT_EQ(later.get(), core::Error());
  EXPECT_EQ(pipe.Read(74), std::string(64, 'a') + std::string(10, 'b'));
  EXPECT_FALSE(out.Close(nullptr, true));
}

TEST(OutputInOrder, AReaderThatGoesAwayBreaksTheOutputAndWakesItsWriters) {
  // As rapt does: a write to a pipe without a reader then fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  pipeEnds pipe;
  output::Output out(64);
  std::atomic<int> told{0};
  out.OnBroken([&] { ++told; });
  ASSERT_FALSE(out.Open(pipe.WriteName(), false));
  pipe.Fill();
  pipe.CloseWrite();
  ASSERT_FALSE(out.Write(std::string(64, 'a'), 0));
  auto waiting = std::async(std::launch::async, [&] { return out.Write("b", 64); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  pipe.CloseRead();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), output::ErrWriteStopped);
  EXPECT_EQ(out.Broken(), output::ErrReaderGone);
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(out.Close(nullptr, true), output::ErrReaderGone);
}

TEST(OutputPositional, BytesLandOnTheFrontOnlyWhenTheWriterSaysSo) {
  TempDir dir;
  output::Output out;
  ASSERT_FALSE(out.Open((dir / "out").string(), false));
  EXPECT_FALSE(out.InOrder());
  ASSERT_FALSE(out.Write("0123456789", 10));
  ASSERT_FALSE(out.Write("abcdefghij", 0, 0, false));
  EXPECT_EQ(out.FrontAt(), 0) << "written, not landed";
  out.Land(0, 10);
  EXPECT_EQ(out.FrontAt(), 20);
  out.ResetFront({http::ByteSpan{0, 4}});
  EXPECT_EQ(out.FrontAt(), 4);
  EXPECT_FALSE(out.Close(nullptr, true));
  EXPECT_EQ(testsupport::ReadFile(dir / "out"), "abcdefghij0123456789");
}

// A table of one segment of length bytes, all of them written.
std::unique_ptr<schedule::SegmentTable> writtenTable(std::int64_t length) {
  auto table = std::make_unique<schedule::SegmentTable>(std::vector<http::ByteSpan>{{0, length}});
  auto lease = table->ClaimAt(0);
  EXPECT_TRUE(lease);
  EXPECT_EQ(table->Grant(lease->Segment, length), length);
  table->AddWritten(lease->Segment, length);
  table->Release(lease->Segment);
  return table;
}

// A complete file is exactly the download: what an older, longer file left
// past its end is cut off when the output is closed. One that is not
// complete keeps every byte, its tail included, for a later run.
TEST(OutputPositional, ACompleteFileIsCutToTheDownloadsLength) {
  const std::string body = testsupport::RandomBytes(1024, 8);
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "complete" : "not complete");
    TempDir dir;
    testsupport::WriteFile(dir / "out", std::string(3000, 'o'));
    output::Output out;
    ASSERT_FALSE(out.Open((dir / "out").string(), false));
    ASSERT_FALSE(out.Write(body, 0));
    const auto table = writtenTable(static_cast<std::int64_t>(body.size()));
    EXPECT_FALSE(out.Close(table.get(), complete));
    const std::string got = testsupport::ReadFile(dir / "out");
    EXPECT_TRUE(got == (complete ? body : body + std::string(3000 - body.size(), 'o')))
        << got.size();
  }
}

// A file that cannot be cut is not the download: the cut's error is the
// output's, and no digest is said to match the longer file.
TEST(OutputPositional, AFileThatCannotBeCutHasNoVerdict) {
  const std::string body = testsupport::RandomBytes(1024, 9);
  // A file sealed against shrinking, as a file system that refuses the cut.
  const int fd = ::memfd_create("older", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0);
  core::File older(fd, "older");
  ASSERT_FALSE(older.Write(std::string(3000, 'o')).err);
  ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  output::Output out;
  ASSERT_FALSE(out.Open(name, false));
  http::Hasher hasher(http::DigestAlgorithm::kSha256);
  hasher.Update(body);
  auto [digest, err] = http::ParseChecksum("sha256:" + http::HexOf(hasher.Final()));
  ASSERT_FALSE(err);
  ASSERT_TRUE(out.Expect(digest));
  ASSERT_FALSE(out.Write(body, 0));
  const auto table = writtenTable(static_cast<std::int64_t>(body.size()));
  const core::Error closed = out.Close(table.get(), true);
  EXPECT_EQ(closed.Message(), "truncate " + name + ": " + std::strerror(EPERM));
}

}  // namespace
