// core::File on Windows: a HANDLE opened by CreateFileW. Handles are
// synchronous (no FILE_FLAG_OVERLAPPED): positional reads and writes name
// their offset in an OVERLAPPED, and the system serialises the calls on one
// handle, so they are safe from several threads at once without a lock of
// ours.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "util/core/file.h"
#include "util/core/utf16.h"

namespace core {
namespace {

HANDLE handleOf(File::Native handle) { return reinterpret_cast<HANDLE>(handle); }

int lastError() { return static_cast<int>(::GetLastError()); }

// One ReadFile or WriteFile takes a DWORD length; larger spans go in pieces.
constexpr std::size_t maxPiece = std::size_t{1} << 30;

DWORD pieceOf(std::size_t n) { return static_cast<DWORD>(std::min(n, maxPiece)); }

OVERLAPPED at(std::int64_t offset) {
  OVERLAPPED where{};
  const auto u = static_cast<std::uint64_t>(offset);
  where.Offset = static_cast<DWORD>(u & 0xffffffffu);
  where.OffsetHigh = static_cast<DWORD>(u >> 32);
  return where;
}

// ERROR_STOPPED_ON_SYMLINK, the system's word for a link met where none may
// be, which mingw-w64's headers lack.
constexpr int stoppedOnSymlink = 681;

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

// A console takes text, not bytes: written as bytes, UTF-8 would be read in
// the console's code page (an OEM one unless someone changed it). Invalid
// UTF-8 shows as U+FFFD.
IoResult writeConsole(HANDLE h, std::string_view bytes, const std::string& name) {
  if (bytes.empty()) return {0, Error()};
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return {0, ErrShortWrite};
  }
  const int in = static_cast<int>(bytes.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), in, nullptr, 0);
  if (n <= 0) return {0, SystemError("write", name, lastError())};
  std::wstring text(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), in, text.data(), n) != n) {
    return {0, SystemError("write", name, lastError())};
  }
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!::WriteConsoleW(h, text.data() + done, pieceOf(text.size() - done), &written, nullptr)) {
      return {0, SystemError("write", name, lastError())};
    }
    if (written == 0) return {0, ErrShortWrite};
    done += written;
  }
  return {bytes.size(), Error()};
}

bool fileInfo(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  return ::GetFileInformationByHandle(h, &info) != 0;
}

bool standardInfo(HANDLE h, FILE_STANDARD_INFO& info) {
  return ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) != 0;
}

// The system has no way to reserve storage there (wine says
// ERROR_CALL_NOT_IMPLEMENTED; some file systems and redirectors the others):
// that means no reservation, as a file system without fallocate on POSIX.
bool noReservation(DWORD err) {
  return err == ERROR_CALL_NOT_IMPLEMENTED || err == ERROR_INVALID_FUNCTION ||
         err == ERROR_NOT_SUPPORTED;
}

// The folder holding the open file, as the system names it (\\?\C:\dir\),
// for GetDiskFreeSpaceExW; empty when the system does not say.
std::wstring folderOf(HANDLE h) {
  std::wstring path(MAX_PATH, L'\0');
  for (int tries = 0; tries < 2; ++tries) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      const std::size_t slash = path.find_last_of(L'\\');
      if (slash == std::wstring::npos) return std::wstring();
      path.resize(slash + 1);
      return path;
    }
    path.assign(n, L'\0');  // n counts the terminating zero when the buffer was short
  }
  return std::wstring();
}

// The largest file a FAT file system holds: 4 GiB less one byte.
constexpr std::int64_t fatLimit = (std::int64_t{1} << 32) - 1;

bool onFat(HANDLE h) {
  wchar_t fileSystem[MAX_PATH + 1] = {};
  if (!::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                                       MAX_PATH + 1)) {
    return false;
  }
  const std::wstring_view name(fileSystem);
  return name == L"FAT" || name == L"FAT32";
}

}  // namespace

File::File(Native handle, std::string name, bool owned) noexcept
    : handle_(handle == 0 ? kNoHandle : handle), owned_(owned), name_(std::move(name)) {}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)),
      owned_(std::exchange(other.owned_, false)),
      name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (owned_ && IsOpen()) ::CloseHandle(handleOf(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
    owned_ = std::exchange(other.owned_, false);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  if (owned_ && IsOpen()) ::CloseHandle(handleOf(handle_));
}

OpenResult File::Open(const std::string& path, const OpenMode& mode) {
  return Open(path, mode, path);
}

OpenResult File::Open(const std::string& path, const OpenMode& mode, std::string name) {
  const auto fail = [&](int err, OpenFailure failure) {
    return OpenResult{File(), SystemError("open", name, err), failure};
  };
  const std::optional<std::wstring> wide = Utf16(path);
  if (!wide) return fail(lastError(), OpenFailure::kOther);

  DWORD access = 0;
  switch (mode.access) {
    case OpenMode::Access::kRead: access = GENERIC_READ; break;
    case OpenMode::Access::kWrite: access = GENERIC_WRITE; break;
    case OpenMode::Access::kReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    // Append data without write data: the system puts every write at the
    // end, whatever the file position, as O_APPEND does.
    case OpenMode::Access::kAppend:
      access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL |
               SYNCHRONIZE;
      break;
  }
  // A file to be emptied is opened as it stands and cut afterwards, once it
  // is known not to be a refused link: CREATE_ALWAYS would empty whatever it
  // found first.
  DWORD disposition = OPEN_EXISTING;
  switch (mode.create) {
    case OpenMode::Create::kNever: disposition = OPEN_EXISTING; break;
    case OpenMode::Create::kIfMissing: disposition = OPEN_ALWAYS; break;
    case OpenMode::Create::kTruncate: disposition = OPEN_ALWAYS; break;
    case OpenMode::Create::kExclusive: disposition = CREATE_NEW; break;
  }
  // Backup semantics is what lets a folder be opened at all, as open(2)
  // opens one for reading (its reads then fail); it grants nothing more to a
  // process that has not enabled the backup privilege.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  if (mode.noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Others may read, write, rename and remove it while it is open, as on
  // POSIX; no security attributes, so child processes never inherit it.
  HANDLE h =
      ::CreateFileW(wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    OpenFailure failure = OpenFailure::kOther;
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) failure = OpenFailure::kMissing;
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) failure = OpenFailure::kExists;
    return fail(static_cast<int>(err), failure);
  }
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  File file(reinterpret_cast<Native>(h), name, true);
  if (::GetFileType(h) != FILE_TYPE_DISK) return {std::move(file), Error(), OpenFailure::kNone};
  if (mode.noFollow) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!fileInfo(h, info)) return fail(lastError(), OpenFailure::kOther);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return fail(stoppedOnSymlink, OpenFailure::kLink);
    }
  }
  if (mode.create == OpenMode::Create::kTruncate && existed) {
    FILE_END_OF_FILE_INFO end{};
    if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
      return fail(lastError(), OpenFailure::kOther);
    }
  }
  return {std::move(file), Error(), OpenFailure::kNone};
}

File& File::Stdout() {
  static File out(reinterpret_cast<Native>(::GetStdHandle(STD_OUTPUT_HANDLE)), "standard output",
                  false);
  return out;
}

File& File::Stderr() {
  static File err(reinterpret_cast<Native>(::GetStdHandle(STD_ERROR_HANDLE)), "standard error",
                  false);
  return err;
}

IoResult File::Write(std::string_view bytes) {
  if (!IsOpen()) return {0, ErrClosed};
  HANDLE h = handleOf(handle_);
  if (isConsole(h)) return writeConsole(h, bytes, name_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + done, pieceOf(bytes.size() - done), &n, nullptr)) {
      return {done, SystemError("write", name_, lastError())};
    }
    if (n == 0) return {done, ErrShortWrite};
    done += n;
  }
  return {done, Error()};
}

IoResult File::WriteAt(std::string_view bytes, std::int64_t offset) {
  if (!IsOpen()) return {0, ErrClosed};
  HANDLE h = handleOf(handle_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED where = at(offset + static_cast<std::int64_t>(done));
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + done, pieceOf(bytes.size() - done), &n, &where)) {
      return {done, SystemError("write", name_, lastError())};
    }
    if (n == 0) return {done, ErrShortWrite};
    done += n;
  }
  return {done, Error()};
}

IoResult File::Read(std::span<char> buf) {
  if (!IsOpen()) return {0, ErrClosed};
  if (buf.empty()) return {0, Error()};
  DWORD n = 0;
  if (!::ReadFile(handleOf(handle_), buf.data(), pieceOf(buf.size()), &n, nullptr)) {
    const DWORD err = ::GetLastError();
    // The writing end of a pipe was closed: the end of its stream.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return {0, ErrEOF};
    return {0, SystemError("read", name_, static_cast<int>(err))};
  }
  if (n == 0) return {0, ErrEOF};
  return {n, Error()};
}

IoResult File::ReadAt(std::span<char> buf, std::int64_t offset) {
  if (!IsOpen()) return {0, ErrClosed};
  if (buf.empty()) return {0, Error()};
  OVERLAPPED where = at(offset);
  DWORD n = 0;
  if (!::ReadFile(handleOf(handle_), buf.data(), pieceOf(buf.size()), &n, &where)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return {0, ErrEOF};
    return {0, SystemError("read", name_, static_cast<int>(err))};
  }
  if (n == 0) return {0, ErrEOF};
  return {n, Error()};
}

Error File::Allocate(std::int64_t length) { return reserve(0, length, false); }

Error File::AllocateAt(std::int64_t offset, std::int64_t length) {
  return reserve(offset, length, true);
}

Error File::reserve(std::int64_t offset, std::int64_t length, bool keepSize) {
  if (!IsOpen()) return ErrClosed;
  if (length <= 0 || offset < 0 || Kind() != FileKind::kRegular) return Error();
  HANDLE h = handleOf(handle_);
  FILE_STANDARD_INFO info{};
  if (!standardInfo(h, info)) return SystemError("stat", name_, lastError());
  const std::int64_t end = offset + length;
  // The allocation size is never below the size, so a larger one never cuts
  // the file.
  if (end > info.AllocationSize.QuadPart) {
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = end;
    if (!::SetFileInformationByHandle(h, FileAllocationInfo, &allocation, sizeof allocation)) {
      const DWORD err = ::GetLastError();
      if (noReservation(err)) return Error();
      return SystemError("allocate", name_, static_cast<int>(err));
    }
  }
  if (!keepSize && end > info.EndOfFile.QuadPart) {
    FILE_END_OF_FILE_INFO size{};
    size.EndOfFile.QuadPart = end;
    if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &size, sizeof size)) {
      return SystemError("allocate", name_, lastError());
    }
  }
  return Error();
}

Error File::CheckRoom(std::int64_t length, std::int64_t besides) const {
  if (!IsOpen()) return ErrClosed;
  if (Kind() != FileKind::kRegular) return Error();
  HANDLE h = handleOf(handle_);
  FILE_STANDARD_INFO info{};
  if (!standardInfo(h, info)) return SystemError("stat", name_, lastError());
  if (length <= info.EndOfFile.QuadPart) return Error();
  // What POSIX's file-size limit is there: FAT holds no file of 4 GiB.
  if (length > fatLimit && onFat(h)) return SystemError("allocate", name_, ERROR_FILE_TOO_LARGE);
  // Storage allocated past the end (AllocateAt) is the file's already.
  const std::int64_t held = std::max(info.EndOfFile.QuadPart, info.AllocationSize.QuadPart);
  if (length <= held) return Error();
  const std::wstring folder = folderOf(h);
  ULARGE_INTEGER available{};
  if (folder.empty() || !::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
    return Error();
  }
  // The need and what besides takes, each against the room, never summed:
  // a length near the largest would overflow the sum.
  const auto need = static_cast<std::uint64_t>(length - held);
  if (available.QuadPart < need ||
      available.QuadPart - need < static_cast<std::uint64_t>(std::max<std::int64_t>(besides, 0))) {
    return SystemError("allocate", name_, ERROR_DISK_FULL);
  }
  return Error();
}

FileKind File::Kind() const noexcept {
  if (!IsOpen()) return FileKind::kUnknown;
  HANDLE h = handleOf(handle_);
  switch (::GetFileType(h)) {
    case FILE_TYPE_DISK: {
      BY_HANDLE_FILE_INFORMATION info{};
      if (fileInfo(h, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FileKind::kDirectory;
      }
      return FileKind::kRegular;
    }
    case FILE_TYPE_CHAR: return FileKind::kCharDevice;
    case FILE_TYPE_PIPE: return FileKind::kPipe;
    default: return FileKind::kUnknown;
  }
}

std::pair<FileId, Error> File::Id() const {
  if (!IsOpen()) return {FileId(), ErrClosed};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!fileInfo(handleOf(handle_), info))
    return {FileId(), SystemError("stat", name_, lastError())};
  return {FileId{info.dwVolumeSerialNumber,
                 (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow},
          Error()};
}

std::pair<std::int64_t, Error> File::Size() const {
  if (!IsOpen()) return {0, ErrClosed};
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handleOf(handle_), &size))
    return {0, SystemError("stat", name_, lastError())};
  return {size.QuadPart, Error()};
}

Error File::TruncateAbove(std::int64_t length) {
  if (!IsOpen()) return ErrClosed;
  if (Kind() != FileKind::kRegular) return Error();
  HANDLE h = handleOf(handle_);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return SystemError("stat", name_, lastError());
  if (size.QuadPart <= length) return Error();
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = std::max<std::int64_t>(length, 0);
  if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
    return SystemError("truncate", name_, lastError());
  }
  return Error();
}

Error File::Sync() {
  if (!IsOpen()) return ErrClosed;
  if (!::FlushFileBuffers(handleOf(handle_))) return SystemError("sync", name_, lastError());
  return Error();
}

Error File::Close() {
  if (!IsOpen()) return ErrClosed;
  HANDLE h = handleOf(std::exchange(handle_, kNoHandle));
  if (!owned_) return Error();
  if (!::CloseHandle(h)) return SystemError("close", name_, lastError());
  return Error();
}

}  // namespace core
