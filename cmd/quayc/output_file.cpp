#include "cmd/quayc/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "cmd/quayc/output_name.h"
#include "cmd/quayc/resume_state.h"
#include "cmd/quayc/safe_text.h"

namespace quayc {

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
    out.Err = core::SystemError("open", EscapeControls(path), errnum);
  } else {
    out.File = core::File(fd, EscapeControls(path));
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

}  // namespace

OpenedOutput OpenUserOutput(const std::string& path) {
  int errnum = 0;
  return openPath(path, O_RDWR | O_CREAT, errnum);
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
  out.Err = core::Errorf("no free name for {}: it and {}.1 to {}.{} all exist{}", QuoteRemote(name),
                         EscapeControls(name), EscapeControls(name), tries,
                         stateFiles ? ", or their state files do" : "");
  return out;
}

core::Error CheckOutputTarget(const std::string& path, std::span<const int> logFiles,
                              int stdoutFd) {
  struct stat out {};
  if (::stat(path.c_str(), &out) != 0) return {};
  if (!S_ISREG(out.st_mode) && !S_ISFIFO(out.st_mode) && !S_ISSOCK(out.st_mode)) return {};
  struct stat other {};
  if (::fstat(stdoutFd, &other) == 0 && sameFile(out, other)) {
    return core::Errorf("output {} is standard output, where the log lines go", QuoteRemote(path));
  }
  for (int fd : logFiles) {
    if (::fstat(fd, &other) == 0 && sameFile(out, other)) {
      return core::Errorf("output {} is the log file", QuoteRemote(path));
    }
  }
  return {};
}

}  // namespace quayc
