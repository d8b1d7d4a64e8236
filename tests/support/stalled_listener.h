// StalledListener: a TCP port on 127.0.0.1 whose connects never complete, for
// tests of connect time-outs. It listens with a backlog of 0, never accepts,
// and fills its own accept queue, so the kernel drops every further SYN. It
// owns the listening socket and its filler connections. Owned by one test
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/core/file.h"

namespace testsupport {

class StalledListener {
 public:
  // Listens on a port chosen by the kernel and fills the accept queue; throws
  // std::system_error when a socket call fails and std::runtime_error when
  // the queue does not fill.
  StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  // Closes the listener and the filler connections.
  ~StalledListener() = default;

  std::uint16_t Port() const noexcept { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string Url(std::string_view path) const;

 private:
  std::vector<core::File> fillers_;
  core::File listener_;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
