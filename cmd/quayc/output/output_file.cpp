#include "cmd/quayc/output/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "cmd/quayc/output/output_name.h"
#include "cmd/quayc/output/resume_state.h"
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

// The first of candidate's state file and that file's temporary that is
// there in any form (a dangling link included), as a bare name; nothing
// when both names are free.
std::optional<std::string> existingStateFile(const std::string& prefix,
                                             const std::string& candidate) {
  for (const std::string& name : {StatePath(candidate), StateTempPath(candidate)}) {
    struct stat st {};
    if (::lstat((prefix + name).c_str(), &st) == 0) return name;
  }
  return std::nullopt;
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

bool InOrderOnly(int fd) { return ::lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE; }

bool OutputIsStdout(const std::string& path, int stdoutFd) {
  if (path == kStdoutName) return true;
  struct stat out {};
  struct stat console {};
  return ::stat(path.c_str(), &out) == 0 && ::fstat(stdoutFd, &console) == 0 &&
         sameFile(out, console) && InOrderOnly(stdoutFd);
}

OpenedOutput OpenUserOutput(const std::string& path, std::stop_token stop, int stdoutFd) {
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
    if (!out.Err && InOrderOnly(out.File.Fd())) {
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

OpenedOutput CreateServerOutput(std::string_view dir, const std::string& name, int tries) {
  OpenedOutput out;
  out.Name = name;
  if (core::Error refused = CheckOutputName(name)) {
    out.Err = refused;
    return out;
  }
  const std::string prefix = dir == "." ? "" : std::string(dir) + "/";
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
  std::string existing;  // what made name itself unusable
  bool stateFiles = false;
  for (int i = 0; i <= tries; ++i) {
    const std::string candidate = i == 0 ? name : name + "." + std::to_string(i);
    if (auto there = existingStateFile(prefix, candidate)) {
      if (i == 0) existing = *there;
      stateFiles = true;
      continue;
    }
    int errnum = 0;
    out = openPath(prefix + candidate, kFlags, errnum);
    out.Name = candidate;
    // EEXIST: a file, directory or symbolic link of that name is there.
    if (errnum != EEXIST) {
      out.Existing = existing;
      return out;
    }
    if (i == 0) existing = candidate;
  }
  out = OpenedOutput();
  out.Name = name;
  out.Err = core::Errorf("no free name for {}: it and {}.1 to {}.{} all exist{}",
                         report::QuoteRemote(name), report::EscapeControls(name),
                         report::EscapeControls(name), tries,
                         stateFiles ? ", or their state files do" : "");
  return out;
}

core::Error CheckOutputTarget(const std::string& path, std::span<const int> logFiles, int consoleFd,
                              std::string_view consoleName) {
  struct stat out {};
  const int got = path == kStdoutName ? ::fstat(STDOUT_FILENO, &out) : ::stat(path.c_str(), &out);
  if (got != 0) return {};
  if (!S_ISREG(out.st_mode) && !S_ISFIFO(out.st_mode) && !S_ISSOCK(out.st_mode)) return {};
  struct stat other {};
  if (::fstat(consoleFd, &other) == 0 && sameFile(out, other)) {
    return core::Errorf("output {} is {}, where the log lines go", report::QuoteRemote(path),
                        consoleName);
  }
  for (int fd : logFiles) {
    if (::fstat(fd, &other) == 0 && sameFile(out, other)) {
      return core::Errorf("output {} is the log file", report::QuoteRemote(path));
    }
  }
  return {};
}

}  // namespace output
