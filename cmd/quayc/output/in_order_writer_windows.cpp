// InOrderWriter on Windows: blocking WriteFile calls, which a Wake cancels
// with CancelSynchronousIo. An anonymous pipe has no overlapped mode, so a
// wait beside an event, as on POSIX, is not to be had for standard output.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "cmd/quayc/output/in_order_writer.h"

namespace output {

struct InOrderWriter::platform {
  core::File& file;
  // The writing thread's handle, taken on its first Write, for
  // CancelSynchronousIo; a kernel handle, owned and closed as a File.
  core::File thread;
  // Set around each WriteFile (sequentially consistent, as is the stop
  // request): a Wake that finds it set cancels until it clears, since a
  // cancel that comes before the call has started is lost; a Write that
  // finds no stop requested before its call is seen writing by the Wake.
  std::atomic<bool> writing{false};
};

InOrderWriter::InOrderWriter(core::File& file) : platform_(new platform{file, {}}) {}

InOrderWriter::~InOrderWriter() = default;

void InOrderWriter::Wake() {
  while (platform_->writing.load()) {
    // Fails (ERROR_NOT_FOUND) while the writer is between its flag and its
    // call, or done: the loop tries again until the flag clears.
    (void)::CancelSynchronousIo(reinterpret_cast<HANDLE>(platform_->thread.Handle()));
    std::this_thread::yield();
  }
}

core::Error InOrderWriter::Write(std::string_view bytes, const std::stop_token& stop) {
  platform& p = *platform_;
  if (!p.thread.IsOpen()) {
    HANDLE self = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                           &self, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      std::abort();  // the process's own thread: cannot fail but for a lack of memory
    }
    p.thread = core::File(reinterpret_cast<core::File::Native>(self), "thread");
  }
  HANDLE h = reinterpret_cast<HANDLE>(p.file.Handle());
  while (!bytes.empty()) {
    p.writing.store(true);
    if (stop.stop_requested()) {
      p.writing.store(false);
      return ErrWriteStopped;
    }
    DWORD n = 0;
    const BOOL ok = ::WriteFile(h, bytes.data(),
                                static_cast<DWORD>(std::min(bytes.size(), kMaxWrite)), &n, nullptr);
    const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    p.writing.store(false);
    if (ok && n > 0) {
      bytes.remove_prefix(n);
      continue;
    }
    if (ok) return core::ErrShortWrite;
    // Cancelled by a Wake: the stop is seen at the top of the loop.
    if (err == ERROR_OPERATION_ABORTED) {
      bytes.remove_prefix(n);
      continue;
    }
    // The reader closed its end: a pipe being closed, or broken.
    if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE) return ErrReaderGone;
    return core::SystemError("write", p.file.Name(), static_cast<int>(err));
  }
  return {};
}

}  // namespace output
