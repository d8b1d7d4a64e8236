// Opening a name the user gave on POSIX: standard output and terminals as
// descriptions of rapt's own that never block, FIFOs once a reader has them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "cmd/quayc/output/output_file.h"
#include "cmd/quayc/report/safe_text.h"
#include "util/core/stop_wait.h"

namespace output {

namespace {

// open(2) retrying EINTR. The File and its error texts carry the path
// escaped: a write error later names it the same way. errnum receives the
// open's errno (0 on success).
OpenedOutput openPath(const std::string& path, int flags, int& errnum) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  errnum = fd < 0 ? errno : 0;
  OpenedOutput out;
  out.Name = path;
  if (fd < 0) {
    out.Err = core::SystemError("open", report::EscapeControls(path), errnum);
  } else {
    out.File = core::File(fd, report::EscapeControls(path));
  }
  return out;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How often a FIFO without a reader is tried again.
constexpr std::chrono::milliseconds kReaderPoll{50};
// The pipe buffer asked for: a writer and a reader that take turns at a
// larger buffer wake each other less often. Linux's usual limit for an
// unprivileged process.
constexpr int kPipeBuffer = 1 << 20;

// Standard output as a description of its own that never blocks, opened
// anew through /proc where it is a pipe or a terminal: a stop then reaches
// a write that waits for the reader, and other holders of the descriptor
// keep their flags. Elsewhere (a regular file, a socket), or when that
// fails, a duplicate of the descriptor as it is.
OpenedOutput openStdout(int stdoutFd) {
  OpenedOutput out;
  out.Name = std::string(kStdoutName);
  struct stat st {};
  if (::fstat(stdoutFd, &st) != 0) {
    out.Err = core::SystemError("stat", "standard output", errno);
    return out;
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    const std::string proc = "/proc/self/fd/" + std::to_string(stdoutFd);
    int fd;
    do {
      fd = ::open(proc.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      out.File = core::File(fd, "standard output");
      struct stat again {};
      if (::fstat(fd, &again) == 0 && sameFile(st, again)) return out;
    }
  }
  const int fd = ::fcntl(stdoutFd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    out.Err = core::SystemError("dup", "standard output", errno);
    return out;
  }
  out.File = core::File(fd, "standard output");
  return out;
}

// A FIFO opened for writing alone: holding its read side too would keep a
// reader that went away from showing. Opened without blocking, tried again
// until a reader has it open or stop is requested; its descriptor is kept
// non-blocking.
OpenedOutput openFifo(const std::string& path, std::stop_token stop) {
  int errnum = 0;
  for (;;) {
    OpenedOutput out = openPath(path, O_WRONLY | O_NONBLOCK, errnum);
    // ENXIO: nobody has it open for reading yet.
    if (errnum != ENXIO || !core::WaitFor(stop, kReaderPoll)) return out;
  }
}

}  // namespace

bool InOrderOnly(const core::File& file) {
  return ::lseek(static_cast<int>(file.Handle()), 0, SEEK_CUR) < 0 && errno == ESPIPE;
}

bool OutputIsStdout(const std::string& path, const core::File& stdoutFile) {
  if (path == kStdoutName) return true;
  const int stdoutFd = static_cast<int>(stdoutFile.Handle());
  struct stat out {};
  struct stat console {};
  return ::stat(path.c_str(), &out) == 0 && ::fstat(stdoutFd, &console) == 0 &&
         sameFile(out, console) && InOrderOnly(stdoutFile);
}

OpenedOutput OpenUserOutput(const std::string& path, std::stop_token stop,
                            const core::File& stdoutFile) {
  const int stdoutFd = static_cast<int>(stdoutFile.Handle());
  OpenedOutput out;
  struct stat st {};
  if (path == kStdoutName) {
    out = openStdout(stdoutFd);
  } else if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    out = openFifo(path, std::move(stop));
  } else {
    int errnum = 0;
    out = openPath(path, O_RDWR | O_CREAT, errnum);
    // A terminal opened here is a description of rapt's own.
    if (!out.Err && InOrderOnly(out.File)) {
      const int flags = ::fcntl(out.File.Fd(), F_GETFL);
      if (flags >= 0) (void)::fcntl(out.File.Fd(), F_SETFL, flags | O_NONBLOCK);
    }
  }
  if (!out.Err && ::fstat(out.File.Fd(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    // A failure leaves the buffer as it was, which only costs wake-ups.
    (void)::fcntl(out.File.Fd(), F_SETPIPE_SZ, kPipeBuffer);
  }
  return out;
}

}  // namespace output
