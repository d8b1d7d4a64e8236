// InOrderWriter on POSIX: the descriptor is written when poll says it has
// room, beside an eventfd that a stop makes readable.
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

#include "cmd/quayc/output/in_order_writer.h"

namespace output {

struct InOrderWriter::platform {
  core::File& file;
  // Pipes written through a descriptor that blocks take at most this much
  // per write once poll says they have room, so a write never blocks.
  std::size_t chunk = kMaxWrite;
  bool socket = false;
  core::File wake;  // an eventfd a stop request makes readable
};

InOrderWriter::InOrderWriter(core::File& file)
    : platform_(new platform{file, kMaxWrite, false, {}}) {
  const int fd = static_cast<int>(file.Handle());
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    platform_->socket = S_ISSOCK(st.st_mode);
    // A pipe whose descriptor blocks (one shared with another process, which
    // rapt leaves as it is) is written a page at a time after poll says it
    // has room for one, so no write blocks where a stop cannot reach it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (S_ISFIFO(st.st_mode) && flags >= 0 && (flags & O_NONBLOCK) == 0) {
      platform_->chunk = PIPE_BUF;
    }
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) std::abort();  // out of descriptors at start-up
  platform_->wake = core::File(wake, "eventfd");
}

InOrderWriter::~InOrderWriter() = default;

void InOrderWriter::Wake() {
  const std::uint64_t one = 1;
  while (::write(static_cast<int>(platform_->wake.Handle()), &one, sizeof one) < 0 &&
         errno == EINTR) {
  }
}

core::Error InOrderWriter::Write(std::string_view bytes, const std::stop_token& stop) {
  const core::File& file = platform_->file;
  const int fd = static_cast<int>(file.Handle());
  const std::size_t chunk = platform_->chunk;
  bool waitFirst = chunk < kMaxWrite;
  while (!bytes.empty()) {
    if (waitFirst) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {static_cast<int>(platform_->wake.Handle()), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return core::SystemError("poll", file.Name(), errno);
      }
      if (fds[1].revents != 0 || stop.stop_requested()) return ErrWriteStopped;
      // A reader gone shows as POLLERR: the write below says EPIPE.
    }
    const std::size_t want = std::min(bytes.size(), chunk);
    // A socket is asked not to block on this call alone: its description
    // may be shared with another process.
    const ssize_t n = platform_->socket
                          ? ::send(fd, bytes.data(), want, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(fd, bytes.data(), want);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      waitFirst = chunk < kMaxWrite;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFirst = true;
      continue;
    }
    return n == 0                                  ? core::ErrShortWrite
           : errno == EPIPE || errno == ECONNRESET ? ErrReaderGone
                                                   : core::SystemError("write", file.Name(), errno);
  }
  return {};
}

}  // namespace output
