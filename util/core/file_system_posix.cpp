/*
 * Works on file-system names through POSIX calls, turning failures into SystemErrors that carry
 * the path. Replacing a file runs in a fixed order: the source's bytes are synced, the name is
 * moved, then the destination's folder is synced; both syncs share one helper that opens the path
 * as a File. The other functions stand alone and keep no state between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "util/core/file.h"
#include "util/core/file_system.h"

namespace core {
namespace {

Error syncPath(const std::string& path, int flags) {
  // Read-only is enough for fsync, and a folder cannot be opened for writing at all.
  auto [file, err] = File::Open(path, O_RDONLY | flags);
  if (err) return err;
  // EINVAL: the file system cannot sync such a file (a folder on some);
  // there is nothing more to do.
  if (::fsync(file.Fd()) != 0 && errno != EINVAL) return SystemError("sync", path, errno);
  return file.Close();
}

}  // namespace

Error ReplaceDurably(const std::string& from, const std::string& to, bool fromSynced) {
  if (!fromSynced) {
    if (Error err = syncPath(from, O_NOFOLLOW)) return err;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError("rename", from, errno);
  // The changed entry lives in to's folder: "a/b" syncs "a", while a bare "b" has an empty parent
  // and syncs ".".
  const std::filesystem::path dir = std::filesystem::path(to).parent_path();
  return syncPath(dir.empty() ? std::string(".") : dir.string(), O_DIRECTORY);
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError("remove", path, errno);
  return Error();
}

Error MakeDirectory(const std::string& path, unsigned permissions) {
  int rc;
  do {
    rc = ::mkdir(path.c_str(), static_cast<mode_t>(permissions));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Error();
  // Kept now, since the stat below may overwrite errno.
  const int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as the folder being there.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SystemError("mkdir", path, ENOTDIR);
  }
  return SystemError("mkdir", path, err);
}

StatResult Stat(const std::string& path, bool followLinks) {
  struct stat st {};
  StatResult out;
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    // With followLinks a link whose target is gone also counts as missing; without it the link
    // itself is found.
    out.Missing = errno == ENOENT;
    out.Err = SystemError("stat", path, errno);
    return out;
  }
  PathInfo& info = out.Info;
  if (S_ISREG(st.st_mode)) info.Kind = FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) info.Kind = FileKind::kDirectory;
  if (S_ISCHR(st.st_mode)) info.Kind = FileKind::kCharDevice;
  if (S_ISBLK(st.st_mode)) info.Kind = FileKind::kBlockDevice;
  if (S_ISFIFO(st.st_mode)) info.Kind = FileKind::kPipe;
  if (S_ISSOCK(st.st_mode)) info.Kind = FileKind::kSocket;
  info.Link = S_ISLNK(st.st_mode);
  info.Size = static_cast<std::int64_t>(st.st_size);
  // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are 4096
  // bytes, even if a sparse file's Size is far larger.
  info.Allocated = static_cast<std::int64_t>(st.st_blocks) * 512;
  info.Id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return out;
}

std::pair<std::int64_t, Error> AllocationUnit(const std::string& path) {
  struct statvfs vfs {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &vfs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {0, SystemError("statvfs", path, errno)};
  return {static_cast<std::int64_t>(vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize), Error()};
}

std::pair<std::int64_t, Error> FreeSpace(const std::string& path) {
  struct statvfs vfs {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &vfs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {0, SystemError("free space", path, errno)};
  // f_bfree includes the blocks reserved for the superuser, f_bavail leaves them out; both are
  // counted in f_frsize units.
  const auto blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
  return {static_cast<std::int64_t>(blocks) * static_cast<std::int64_t>(vfs.f_frsize), Error()};
}

}  // namespace core
