/*
 * Both conversions call the system twice, first to measure, then to fill a string of that exact
 * size. Empty input returns early because the system rejects a zero length.
 */
#include <windows.h>

#include <limits>

#include "util/core/utf16.h"

namespace core {

std::optional<std::wstring> Utf16(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  // The system takes int lengths. No call has failed yet, so the error callers read is set by
  // hand.
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    ::SetLastError(ERROR_BUFFER_OVERFLOW);
    return std::nullopt;
  }
  const int in = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, wide.data(), n) != n)
    return std::nullopt;
  return wide;
}

std::string Utf8(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  // A UTF-16 unit gives at most three UTF-8 bytes, so the result's length fits an int.
  if (utf16.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 3)) return {};
  const int in = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string text(static_cast<std::size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, text.data(), n, nullptr, nullptr) != n)
    return std::string();
  return text;
}

}  // namespace core
