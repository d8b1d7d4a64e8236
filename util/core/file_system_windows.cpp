/*
 * Works on file-system names through the wide-character Win32 calls: each function first converts
 * its UTF-8 path with Utf16, and reports a failed conversion or call as a SystemError made from
 * the thread's last error code. That code must be read before another system call can replace it.
 * Replacing a file flushes and closes the source before moving it. Looking at a name starts from
 * its attributes and opens a handle only when the name is not a link to be left unfollowed.
 */
#include <windows.h>

#include "util/core/file.h"
#include "util/core/file_system.h"
#include "util/core/utf16.h"

namespace core {
namespace {

int lastError() { return static_cast<int>(::GetLastError()); }

}  // namespace

Error ReplaceDurably(const std::string& from, const std::string& to, bool fromSynced) {
  if (!fromSynced) {
    // FlushFileBuffers needs a handle that may write.
    auto [file, err, failure] =
        File::Open(from, {.access = OpenMode::Access::kWrite, .noFollow = true});
    // The mode's create stays kNever, so a missing source fails here instead of being made empty.
    if (err) return err;
    if (Error serr = file.Sync()) return serr;
    // Closed before the move, which Windows refuses while this handle is open; an error from
    // closing also stops the replacement.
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
    // Either code means nothing is at the name: the file itself or a folder on its way is missing.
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
    // These are the attributes of the name itself, so a junction or a folder link passes as a
    // folder without its target being looked at.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Error();
    }
    return SystemError("mkdir", path, ERROR_DIRECTORY);
  }
  return SystemError("mkdir", path, static_cast<int>(err));
}

StatResult Stat(const std::string& path, bool followLinks) {
  StatResult out;
  // Records the failure in out and returns a copy, so every caller can end with return fail(code).
  // Missing is set for the same two codes that RemoveFile takes as nothing there.
  const auto fail = [&](DWORD err) {
    out.Missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    out.Err = SystemError("stat", path, static_cast<int>(err));
    return out;
  };
  const std::optional<std::wstring> wide = Utf16(path);
  if (!wide) return fail(::GetLastError());
  // The attributes first: they need no handle, and they are of the name
  // itself, a reparse point too.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
    return fail(::GetLastError());
  }
  PathInfo& info = out.Info;
  info.Link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // A link not followed ends here with no handle opened: Kind stays kUnknown, and the sizes and Id
  // keep their defaults.
  if (info.Link && !followLinks) return out;
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(::GetLastError());
  // The File owns the handle from here on, so each return below closes it.
  const File file(reinterpret_cast<File::Native>(h), path, true);
  // When a link was followed, the handle is its target's, so what is reported from here on is no
  // longer a link.
  info.Link = false;
  info.Kind = file.Kind();
  // Other kinds, such as a device or a pipe, keep zero sizes and a default Id.
  if (info.Kind == FileKind::kRegular || info.Kind == FileKind::kDirectory) {
    FILE_STANDARD_INFO sizes{};
    if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &sizes, sizeof sizes)) {
      return fail(::GetLastError());
    }
    info.Size = sizes.EndOfFile.QuadPart;
    info.Allocated = sizes.AllocationSize.QuadPart;
    auto [id, err] = file.Id();
    // The error from Id is passed on as it is; Missing stays false, because the name was found and
    // opened.
    if (err) {
      out.Err = err;
      return out;
    }
    info.Id = id;
  }
  return out;
}

std::pair<std::int64_t, Error> AllocationUnit(const std::string& path) {
  const std::optional<std::wstring> wide = Utf16(path);
  if (!wide) return {0, SystemError("free space", path, lastError())};
  // GetDiskFreeSpaceW takes the root of a volume, not a folder on it.
  std::wstring root(MAX_PATH + 1, L'\0');
  // For a folder on drive C with no other volume mounted on its way, root becomes "C:\". The
  // buffer keeps its full length, so root is passed on by c_str(), which ends at the first null.
  if (!::GetVolumePathNameW(wide->c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    return {0, SystemError("free space", path, lastError())};
  }
  DWORD sectorsPerCluster = 0;
  DWORD bytesPerSector = 0;
  DWORD freeClusters = 0;
  DWORD clusters = 0;
  if (!::GetDiskFreeSpaceW(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                           &clusters)) {
    return {0, SystemError("free space", path, lastError())};
  }
  // Widened before multiplying, so the product is formed in 64 bits: 8 sectors of 512 bytes give
  // 4096.
  return {std::int64_t{sectorsPerCluster} * bytesPerSector, Error()};
}

std::pair<std::int64_t, Error> FreeSpace(const std::string& path) {
  const std::optional<std::wstring> wide = Utf16(path);
  if (!wide) return {0, SystemError("free space", path, lastError())};
  ULARGE_INTEGER available{};
  // Takes any folder, so no volume root is looked up first, and it answers in bytes rather than
  // clusters.
  if (!::GetDiskFreeSpaceExW(wide->c_str(), &available, nullptr, nullptr)) {
    return {0, SystemError("free space", path, lastError())};
  }
  return {static_cast<std::int64_t>(available.QuadPart), Error()};
}

}  // namespace core
