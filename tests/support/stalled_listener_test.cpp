#include "tests/support/stalled_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include "util/core/file.h"

namespace testsupport {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A client's connect neither completes nor fails within a second, and once
// the listener is gone the port refuses connects: nothing of it is left.
TEST(StalledListener, ConnectsNeverComplete) {
  auto listener = std::make_unique<StalledListener>();
  const std::uint16_t port = listener->Port();
  EXPECT_EQ(listener->Url("/file"), "http://127.0.0.1:" + std::to_string(port) + "/file");

  core::File client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), "client");
  ASSERT_TRUE(client.IsOpen());
  sockaddr_in addr = loopback(port);
  ASSERT_EQ(::connect(client.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
  ASSERT_EQ(errno, EINPROGRESS);
  pollfd p{client.Fd(), POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 0) << "revents " << p.revents;

  listener.reset();
  core::File late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "late");
  ASSERT_TRUE(late.IsOpen());
  EXPECT_EQ(::connect(late.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
}  // namespace testsupport
