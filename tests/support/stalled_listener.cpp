#include "tests/support/stalled_listener.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// A backlog of 0 queues one connection; a few more allow for a kernel that
// rounds the backlog up.
constexpr int kMaxFillers = 16;
constexpr auto kStepTimeout = std::chrono::seconds(1);

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Connections waiting in a listener's accept queue, and the most it holds
// before the kernel drops new SYNs (Linux reports both through TCP_INFO of a
// listening socket). The queue is full when the first exceeds the second.
struct acceptQueue {
  std::uint32_t queued = 0;
  std::uint32_t limit = 0;
  bool full() const { return queued > limit; }
};

acceptQueue readQueue(int listener) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) throwErrno("TCP_INFO");
  return {info.tcpi_unacked, info.tcpi_sacked};
}

// Starts a non-blocking connect and waits for it to complete; false when it
// has not within the step's time (its SYN was dropped).
bool connectFiller(core::File& filler, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throwErrno("socket");
  filler = core::File(fd, "filler");
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) throwErrno("connect");
  pollfd p{fd, POLLOUT, 0};
  const auto deadline = Clock::now() + kStepTimeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throwErrno("poll");
    if (r == 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) throwErrno("SO_ERROR");
    if (err != 0) {
      errno = err;
      throwErrno("connect");
    }
    return true;
  }
}

}  // namespace

StalledListener::StalledListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throwErrno("socket");
  listener_ = core::File(fd, "listener");
  sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throwErrno("bind");
  if (::listen(fd, 0) != 0) throwErrno("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throwErrno("getsockname");
  port_ = ntohs(addr.sin_port);

  while (!readQueue(fd).full() && fillers_.size() < kMaxFillers) {
    const std::uint32_t before = readQueue(fd).queued;
    if (!connectFiller(fillers_.emplace_back(), port_)) break;
    // The client side completes on the SYN-ACK; the listener queues the
    // connection when it has processed the last ACK, a moment later.
    const auto deadline = Clock::now() + kStepTimeout;
    while (readQueue(fd).queued == before && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!readQueue(fd).full()) {
    throw std::runtime_error(fmt::format("the accept queue of port {} did not fill", port_));
  }
}

std::string StalledListener::Url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

}  // namespace testsupport
