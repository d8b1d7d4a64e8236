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
  auto [file, err] = File::Open(path, O_RDONLY | flags);
  if (err) return err;
  // EINVAL: the file system cannot sync such a file (a folder on some);
  // there is nothing more to do.
  if (::fsync(file.Fd()) != 0 && errno != EINVAL) return SystemError("sync", path, errno);
  return file.Close();
}

}  // namespace

Error ReplaceDurably(const std::string& from, const std::string& to) {
  if (Error err = syncPath(from, O_NOFOLLOW)) return err;
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError("rename", from, errno);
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
  const int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SystemError("mkdir", path, ENOTDIR);
  }
  return SystemError("mkdir", path, err);
}

std::pair<std::int64_t, Error> FreeSpace(const std::string& path) {
  struct statvfs vfs {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &vfs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {0, SystemError("free space", path, errno)};
  const auto blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
  return {static_cast<std::int64_t>(blocks) * static_cast<std::int64_t>(vfs.f_frsize), Error()};
}

}  // namespace core
