// Test helper: a pseudo-terminal pair in raw mode, both ends owned by
// core::File, so tests can hand a real console to the code under test and read
// back exactly the bytes it wrote. Not thread-safe; one per test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "util/core/file.h"

namespace rapt_test {

struct PseudoTerminal {
  core::File master;
  core::File console;  // the terminal side a program writes to

  // Empty when the pair was made; else why it could not be (tests skip then).
  std::string Open() {
    int fd;
    do {
      fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::string("posix_openpt: ") + std::strerror(errno);
    master = core::File(fd, "/dev/ptmx");
    if (::grantpt(fd) != 0) return std::string("grantpt: ") + std::strerror(errno);
    if (::unlockpt(fd) != 0) return std::string("unlockpt: ") + std::strerror(errno);
    char name[256];
    if (::ptsname_r(fd, name, sizeof name) != 0) return std::string("ptsname_r failed");
    auto [terminal, err] = core::File::Open(name, O_RDWR | O_NOCTTY);
    if (err) return err.Message();
    console = std::move(terminal);
    // Raw mode: no "\n" to "\r\n" translation, so bytes arrive as written.
    termios mode{};
    if (::tcgetattr(console.Fd(), &mode) != 0)
      return std::string("tcgetattr: ") + std::strerror(errno);
    ::cfmakeraw(&mode);
    if (::tcsetattr(console.Fd(), TCSANOW, &mode) != 0) {
      return std::string("tcsetattr: ") + std::strerror(errno);
    }
    return std::string();
  }

  // Everything written to the console side so far, exactly. A marker is
  // written after it and the master read until the marker arrives, so no
  // guess about delivery delays is needed; the poll limit only keeps a broken
  // pair from hanging the test.
  std::string Written() {
    static constexpr std::string_view marker = "<<end-of-test-output>>";
    if (console.Write(marker).err) return "(marker write failed)";
    std::string out;
    char buf[512];
    while (out.size() < marker.size() ||
           out.compare(out.size() - marker.size(), marker.size(), marker) != 0) {
      pollfd p{master.Fd(), POLLIN, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, 10000);
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0) return out + "(marker never arrived)";
      auto r = master.Read(buf);
      if (r.err) return out + "(" + r.err.Message() + ")";
      out.append(buf, r.n);
    }
    out.resize(out.size() - marker.size());
    return out;
  }
};

}  // namespace rapt_test
