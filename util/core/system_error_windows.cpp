// SystemError on Windows: the reason is the system's own text for the error
// code (FormatMessageW, in the user's language), as UTF-8, without the line
// break and full stop the system's texts end with, so that it reads like the
// POSIX texts inside "op path: reason".
#include <windows.h>

#include <string>

#include "util/core/error.h"
#include "util/core/utf16.h"

namespace core {
namespace {

// Owns the buffer FormatMessageW allocates.
class localBuffer {
 public:
  localBuffer() noexcept = default;
  localBuffer(const localBuffer&) = delete;
  localBuffer& operator=(const localBuffer&) = delete;
  ~localBuffer() {
    if (text_ != nullptr) ::LocalFree(text_);
  }
  wchar_t** out() noexcept { return &text_; }
  const wchar_t* get() const noexcept { return text_; }

 private:
  wchar_t* text_ = nullptr;
};

std::string reasonOf(DWORD code) {
  localBuffer buffer;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER takes the address of the pointer in place
  // of the buffer.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(buffer.out()), 0, nullptr);
  std::string reason = n > 0 ? Utf8(std::wstring_view(buffer.get(), n)) : std::string();
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = "error " + std::to_string(code);
  return reason;
}

}  // namespace

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  const std::string reason = reasonOf(static_cast<DWORD>(errnum));
  if (path.empty()) return Errorf("{}: {}", op, reason);
  return Errorf("{} {}: {}", op, path, reason);
}

}  // namespace core
