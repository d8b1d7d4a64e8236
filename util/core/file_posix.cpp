#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/core/file.h"

namespace core {
namespace {

// Whether the file system of the regular file open at fd can hold a file of
// length bytes. The kernel holds a seek to the largest file a file system
// takes, refusing one past it with EINVAL where a write past it fails with
// EFBIG (ext4 with 4 KiB blocks stops at 16 TiB, FAT at 4 GiB). pathconf's
// FILESIZEBITS cannot tell: the C library answers 64 for ext4 and 32 for
// tmpfs, which holds 2^63 - 1 bytes. The seek moves the description's
// position, which is put back.
bool fileSystemHolds(int fd, std::int64_t length) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return true;
  const bool holds = ::lseek(fd, static_cast<off_t>(length), SEEK_SET) >= 0 || errno != EINVAL;
  (void)::lseek(fd, at, SEEK_SET);
  return holds;
}

int openFlags(const OpenMode& mode) {
  int flags = O_CLOEXEC;
  switch (mode.access) {
    case OpenMode::Access::kRead: flags |= O_RDONLY; break;
    case OpenMode::Access::kWrite: flags |= O_WRONLY; break;
    case OpenMode::Access::kReadWrite: flags |= O_RDWR; break;
    case OpenMode::Access::kAppend: flags |= O_WRONLY | O_APPEND; break;
  }
  switch (mode.create) {
    case OpenMode::Create::kNever: break;
    case OpenMode::Create::kIfMissing: flags |= O_CREAT; break;
    case OpenMode::Create::kTruncate: flags |= O_CREAT | O_TRUNC; break;
    case OpenMode::Create::kExclusive: flags |= O_CREAT | O_EXCL; break;
  }
  if (mode.noFollow) flags |= O_NOFOLLOW;
  if (mode.nonBlocking) flags |= O_NONBLOCK;
  return flags;
}

int openRetrying(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

File::File(Native handle, std::string name, bool owned) noexcept
    : handle_(handle < 0 ? kNoHandle : handle), owned_(owned), name_(std::move(name)) {}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      owned_(std::exchange(other.owned_, false)),
      name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (owned_ && IsOpen()) ::close(Fd());
    handle_ = std::exchange(other.handle_, kNoHandle);
    owned_ = std::exchange(other.owned_, false);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  if (owned_ && IsOpen()) ::close(Fd());
}

OpenResult File::Open(const std::string& path, const OpenMode& mode) {
  return Open(path, mode, path);
}

OpenResult File::Open(const std::string& path, const OpenMode& mode, std::string name) {
  const int fd = openRetrying(path, openFlags(mode), mode.permissions);
  if (fd >= 0) return {File(fd, std::move(name), true), Error(), OpenFailure::kNone};
  const int err = errno;
  OpenFailure failure = OpenFailure::kOther;
  if (err == ENOENT) failure = OpenFailure::kMissing;
  if (err == EEXIST) failure = OpenFailure::kExists;
  if (err == ELOOP && mode.noFollow) failure = OpenFailure::kLink;
  return {File(), SystemError("open", name, err), failure};
}

std::pair<File, Error> File::Open(const std::string& path, int flags, unsigned mode) {
  const int fd = openRetrying(path, flags, mode);
  if (fd < 0) return {File(), SystemError("open", path, errno)};
  return {File(fd, path, true), Error()};
}

File& File::Stdout() {
  static File out(STDOUT_FILENO, "/dev/stdout", false);
  return out;
}

File& File::Stderr() {
  static File err(STDERR_FILENO, "/dev/stderr", false);
  return err;
}

IoResult File::Write(std::string_view bytes) {
  if (!IsOpen()) return {0, ErrClosed};
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(Fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, SystemError("write", name_, errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, Error()};
}

IoResult File::WriteAt(std::string_view bytes, std::int64_t offset) {
  if (!IsOpen()) return {0, ErrClosed};
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(Fd(), bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, SystemError("write", name_, errno)};
    }
    if (n == 0) return {done, ErrShortWrite};
    done += static_cast<std::size_t>(n);
  }
  return {done, Error()};
}

IoResult File::Read(std::span<char> buf) {
  if (!IsOpen()) return {0, ErrClosed};
  if (buf.empty()) return {0, Error()};
  for (;;) {
    ssize_t n = ::read(Fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, SystemError("read", name_, errno)};
    }
    if (n == 0) return {0, ErrEOF};
    return {static_cast<std::size_t>(n), Error()};
  }
}

IoResult File::ReadAt(std::span<char> buf, std::int64_t offset) {
  if (!IsOpen()) return {0, ErrClosed};
  if (buf.empty()) return {0, Error()};
  for (;;) {
    ssize_t n = ::pread(Fd(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, SystemError("read", name_, errno)};
    }
    if (n == 0) return {0, ErrEOF};
    return {static_cast<std::size_t>(n), Error()};
  }
}

Error File::Allocate(std::int64_t length) { return reserve(0, length, false); }

Error File::AllocateAt(std::int64_t offset, std::int64_t length) {
  return reserve(offset, length, true);
}

Error File::reserve(std::int64_t offset, std::int64_t length, [[maybe_unused]] bool keepSize) {
  if (!IsOpen()) return ErrClosed;
  if (length <= 0 || offset < 0) return Error();
#ifdef __linux__
  struct stat st {};
  if (::fstat(Fd(), &st) != 0) return SystemError("stat", name_, errno);
  if (!S_ISREG(st.st_mode)) return Error();
  int rc;
  do {
    rc = ::fallocate(Fd(), keepSize ? FALLOC_FL_KEEP_SIZE : 0, static_cast<off_t>(offset),
                     static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return Error();
  return SystemError("allocate", name_, errno);
#else
  return Error();
#endif
}

Error File::CheckRoom(std::int64_t length, std::int64_t besides) const {
  if (!IsOpen()) return ErrClosed;
  struct stat st {};
  if (::fstat(Fd(), &st) != 0) return SystemError("stat", name_, errno);
  if (!S_ISREG(st.st_mode) || length <= st.st_size) return Error();
  // The process's file-size limit would stop a write past it (EFBIG).
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(limit.rlim_cur)) {
    return SystemError("allocate", name_, EFBIG);
  }
  // Blocks reserved past the end (AllocateAt) are the file's already: a
  // resumed file may hold most of its length that way.
  const std::int64_t held =
      std::max<std::int64_t>(st.st_size, static_cast<std::int64_t>(st.st_blocks) * 512);
  if (length <= held) return Error();
  struct statvfs vfs {};
  if (::fstatvfs(Fd(), &vfs) == 0) {
    // The superuser may also use the blocks kept back for it, as a write
    // would.
    const auto blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    const auto room = static_cast<std::int64_t>(blocks) * static_cast<std::int64_t>(vfs.f_frsize);
    // The need and what besides takes, each against the room, never
    // summed: a length near the largest would overflow the sum.
    const std::int64_t need = length - held;
    if (room < need || room - need < std::max<std::int64_t>(besides, 0)) {
      return SystemError("allocate", name_, ENOSPC);
    }
  }
  // A file system with room may still hold no file that long (a FAT one
  // stops at 4 GiB): a write past its largest fails with EFBIG too.
  if (!fileSystemHolds(Fd(), length)) return SystemError("allocate", name_, EFBIG);
  return Error();
}

FileKind File::Kind() const noexcept {
  struct stat st {};
  if (!IsOpen() || ::fstat(Fd(), &st) != 0) return FileKind::kUnknown;
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
  if (S_ISCHR(st.st_mode)) return FileKind::kCharDevice;
  if (S_ISBLK(st.st_mode)) return FileKind::kBlockDevice;
  if (S_ISFIFO(st.st_mode)) return FileKind::kPipe;
  if (S_ISSOCK(st.st_mode)) return FileKind::kSocket;
  return FileKind::kUnknown;
}

std::pair<FileId, Error> File::Id() const {
  if (!IsOpen()) return {FileId(), ErrClosed};
  struct stat st {};
  if (::fstat(Fd(), &st) != 0) return {FileId(), SystemError("stat", name_, errno)};
  return {FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
          Error()};
}

std::pair<std::int64_t, Error> File::Size() const {
  if (!IsOpen()) return {0, ErrClosed};
  struct stat st {};
  if (::fstat(Fd(), &st) != 0) return {0, SystemError("stat", name_, errno)};
  return {static_cast<std::int64_t>(st.st_size), Error()};
}

Error File::TruncateAbove(std::int64_t length) {
  if (!IsOpen()) return ErrClosed;
  struct stat st {};
  if (::fstat(Fd(), &st) != 0) return SystemError("stat", name_, errno);
  if (!S_ISREG(st.st_mode) || st.st_size <= length) return Error();
  if (::ftruncate(Fd(), static_cast<off_t>(std::max<std::int64_t>(length, 0))) != 0)
    return SystemError("truncate", name_, errno);
  return Error();
}

Error File::Sync() {
  if (!IsOpen()) return ErrClosed;
  if (::fsync(Fd()) != 0) return SystemError("sync", name_, errno);
  return Error();
}

Error File::Close() {
  if (!IsOpen()) return ErrClosed;
  const int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
  if (!owned_) return Error();
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone.
  if (::close(fd) != 0 && errno != EINTR) return SystemError("close", name_, errno);
  return Error();
}

}  // namespace core
