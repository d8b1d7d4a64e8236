#include <windows.h>

#include "util/core/file.h"
#include "util/core/file_system.h"
#include "util/core/utf16.h"

namespace core {
namespace {

int lastError() { return static_cast<int>(::GetLastError()); }

}  // namespace

Error ReplaceDurably(const std::string& from, const std::string& to) {
  {
    // FlushFileBuffers needs a handle that may write.
    auto [file, err, failure] =
        File::Open(from, {.access = OpenMode::Access::kWrite, .noFollow = true});
    if (err) return err;
    if (Error serr = file.Sync()) return serr;
    if (Error cerr = file.Close()) return cerr;
  }
  const std::optional<std::wstring> wideFrom = Utf16(from);
  const std::optional<std::wstring> wideTo = Utf16(to);
  if (!wideFrom || !wideTo) return SystemError("rename", from, lastError());
  // Written through: the call returns once the move is on the disk, which is
  // what syncing the folder after rename(2) gives on POSIX.
  if (!::MoveFileExW(wideFrom->c_str(), wideTo->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return SystemError("rename", from, lastError());
  }
  return Error();
}

Error RemoveFile(const std::string& path) {
  const std::optional<std::wstring> wide = Utf16(path);
  if (!wide) return SystemError("remove", path, lastError());
  if (!::DeleteFileW(wide->c_str())) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Error();
    return SystemError("remove", path, static_cast<int>(err));
  }
  return Error();
}

Error MakeDirectory(const std::string& path, unsigned) {
  const std::optional<std::wstring> wide = Utf16(path);
  if (!wide) return SystemError("mkdir", path, lastError());
  if (::CreateDirectoryW(wide->c_str(), nullptr)) return Error();
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Error();
    }
    return SystemError("mkdir", path, ERROR_DIRECTORY);
  }
  return SystemError("mkdir", path, static_cast<int>(err));
}

std::pair<std::int64_t, Error> FreeSpace(const std::string& path) {
  const std::optional<std::wstring> wide = Utf16(path);
  if (!wide) return {0, SystemError("free space", path, lastError())};
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(wide->c_str(), &available, nullptr, nullptr)) {
    return {0, SystemError("free space", path, lastError())};
  }
  return {static_cast<std::int64_t>(available.QuadPart), Error()};
}

}  // namespace core
