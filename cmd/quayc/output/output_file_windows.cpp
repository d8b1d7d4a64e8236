// Opening a name the user gave on Windows: standard output as a handle of
// rapt's own, any other name through core::File (CreateFileW); a console or
// a pipe's outbound end, which refuses to be read, opened for writing alone.
#include <windows.h>
#include <winternl.h>

#include "cmd/quayc/output/output_file.h"
#include "cmd/quayc/report/safe_text.h"
#include "util/core/file_system.h"

namespace output {

namespace {

HANDLE handleOf(const core::File& file) { return reinterpret_cast<HANDLE>(file.Handle()); }

// The null device is a character device, as a console is, but takes
// positional writes and drops them, as /dev/null does on POSIX: it is
// written at offsets, like a file, and not through the window.
bool isNullDevice(const core::File& file) {
  IO_STATUS_BLOCK io{};
  FILE_FS_DEVICE_INFORMATION device{};
  return ::NtQueryVolumeInformationFile(handleOf(file), &io, &device, sizeof device,
                                        FileFsDeviceInformation) == 0 &&
         device.DeviceType == FILE_DEVICE_NULL;
}

}  // namespace

bool InOrderOnly(const core::File& file) {
  switch (file.Kind()) {
    case core::FileKind::kPipe:
    case core::FileKind::kSocket: return true;
    case core::FileKind::kCharDevice: return !isNullDevice(file);
    default: return false;
  }
}

bool OutputIsStdout(const std::string& path, const core::File& stdoutFile) {
  if (path == kStdoutName) return true;
  const core::StatResult there = core::Stat(path, true);
  if (there.Err) return false;
  const auto [id, err] = stdoutFile.Id();
  return !err && id == there.Info.Id && InOrderOnly(stdoutFile);
}

OpenedOutput OpenUserOutput(const std::string& path, std::stop_token,
                            const core::File& stdoutFile) {
  OpenedOutput out;
  out.Name = path;
  if (path == kStdoutName) {
    // A handle of rapt's own: the window's writes and their cancellation
    // touch no handle that someone else holds.
    HANDLE own = nullptr;
    if (!stdoutFile.IsOpen() ||
        !::DuplicateHandle(::GetCurrentProcess(), handleOf(stdoutFile), ::GetCurrentProcess(), &own,
                           0, FALSE, DUPLICATE_SAME_ACCESS)) {
      out.Err = core::SystemError("dup", "standard output", static_cast<int>(::GetLastError()));
      return out;
    }
    out.File = core::File(reinterpret_cast<core::File::Native>(own), "standard output");
    return out;
  }
  // The File and its error texts carry the path escaped: a write error
  // later names it the same way.
  const std::string name = report::EscapeControls(path);
  core::OpenResult opened = core::File::Open(
      path,
      {.access = core::OpenMode::Access::kReadWrite, .create = core::OpenMode::Create::kIfMissing},
      name);
  if (opened.err && opened.failure == core::OpenFailure::kOther) {
    core::OpenResult writeOnly = core::File::Open(
        path, {.access = core::OpenMode::Access::kWrite, .create = core::OpenMode::Create::kNever},
        name);
    if (!writeOnly.err) opened = std::move(writeOnly);
  }
  out.File = std::move(opened.file);
  out.Err = opened.err;
  return out;
}

}  // namespace output
