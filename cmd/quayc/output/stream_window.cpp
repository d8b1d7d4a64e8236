#include "cmd/quayc/output/stream_window.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace output {

const core::Error ErrReaderGone = core::Error::New("the reader went away");
const core::Error ErrWriteStopped = core::Error::New("the write was stopped");

namespace {
// The most the window's thread hands the file in one write, and the most it
// takes from the window before it tells the writers there is room: a pipe
// raised to its usual largest size takes this much at once.
constexpr std::int64_t kMaxWrite = 1 << 20;
}  // namespace

StreamWindow::StreamWindow(core::File& file, std::int64_t size, Front& front, Broken broken)
    : file_(file),
      size_(size),
      front_(front),
      broken_(std::move(broken)),
      ring_(new char[static_cast<std::size_t>(size)]),
      chunk_(kMaxWrite) {
  struct stat st {};
  if (::fstat(file_.Fd(), &st) == 0) {
    socket_ = S_ISSOCK(st.st_mode);
    // A pipe whose descriptor blocks (one shared with another process, which
    // rapt leaves as it is) is written a page at a time after poll says it
    // has room for one, so no write blocks where a stop cannot reach it.
    const int flags = ::fcntl(file_.Fd(), F_GETFL);
    if (S_ISFIFO(st.st_mode) && flags >= 0 && (flags & O_NONBLOCK) == 0) chunk_ = PIPE_BUF;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) std::abort();  // out of descriptors at start-up
  wake_ = core::File(wake, "eventfd");
  follower_ = front_.Follow(0);
  thread_ = std::jthread([this](std::stop_token stop) { drain(std::move(stop)); });
}

StreamWindow::~StreamWindow() = default;

core::Error StreamWindow::Put(std::string_view bytes, std::int64_t at, bool land,
                              std::stop_token stop) {
  // Bytes below the front were put before (a later pass fetching them
  // again): the window holds them, or the file has them already.
  if (const std::int64_t front = front_.At(); at < front) {
    const auto skip = static_cast<std::size_t>(
        std::min<std::int64_t>(front - at, static_cast<std::int64_t>(bytes.size())));
    bytes.remove_prefix(skip);
    at += static_cast<std::int64_t>(skip);
  }
  while (!bytes.empty()) {
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), size_);
    // The slots these bytes take held the bytes one window below them: every
    // follower must be done with those first.
    if (!front_.AwaitBehind(at + n - size_, stop)) return ErrWriteStopped;
    std::int64_t done = 0;
    while (done < n) {
      const std::int64_t slot = (at + done) % size_;
      const std::int64_t part = std::min(n - done, size_ - slot);
      std::memcpy(ring_.get() + slot, bytes.data() + done, static_cast<std::size_t>(part));
      done += part;
    }
    // Landing publishes the copy: followers read it after taking the front's
    // lock.
    if (land) front_.Land(at, at + n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return {};
}

std::string_view StreamWindow::View(std::int64_t at, std::int64_t n) const {
  const std::int64_t slot = at % size_;
  n = std::min(n, size_ - slot);
  return {ring_.get() + slot, static_cast<std::size_t>(n)};
}

core::Error StreamWindow::Failure() const {
  std::lock_guard lock(failMu_);
  return failure_;
}

void StreamWindow::fail(core::Error err) {
  {
    std::lock_guard lock(failMu_);
    failure_ = err;
  }
  // The run hears it first; then writers waiting for room, who would wait
  // for good, wake.
  if (broken_) broken_(err, Sent());
  front_.Close();
}

void StreamWindow::drain(std::stop_token stop) {
  std::stop_callback wake(stop, [this] {
    const std::uint64_t one = 1;
    while (::write(wake_.Fd(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  front_.Run(follower_, 0, kMaxWrite, stop, [&](std::int64_t at, std::int64_t n) -> std::int64_t {
    const std::string_view bytes = View(at, n);
    if (!writeAll(bytes, stop)) return 0;
    sent_.store(at + static_cast<std::int64_t>(bytes.size()), std::memory_order_relaxed);
    return static_cast<std::int64_t>(bytes.size());
  });
}

bool StreamWindow::writeAll(std::string_view bytes, const std::stop_token& stop) {
  const int fd = file_.Fd();
  bool waitFirst = chunk_ < static_cast<std::size_t>(kMaxWrite);
  while (!bytes.empty()) {
    if (waitFirst) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        fail(core::SystemError("poll", file_.Name(), errno));
        return false;
      }
      if (fds[1].revents != 0 || stop.stop_requested()) return false;
      // A reader gone shows as POLLERR: the write below says EPIPE.
    }
    const std::size_t want = std::min(bytes.size(), chunk_);
    // A socket is asked not to block on this call alone: its description
    // may be shared with another process.
    const ssize_t n = socket_ ? ::send(fd, bytes.data(), want, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : ::write(fd, bytes.data(), want);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      waitFirst = chunk_ < static_cast<std::size_t>(kMaxWrite);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFirst = true;
      continue;
    }
    fail(n == 0                                  ? core::ErrShortWrite
         : errno == EPIPE || errno == ECONNRESET ? ErrReaderGone
                                                 : core::SystemError("write", file_.Name(), errno));
    return false;
  }
  return true;
}

}  // namespace output
