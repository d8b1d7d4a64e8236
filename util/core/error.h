// The project's one error type: a message text with an identity.
// Copies of an Error share its identity, so package-level error values
// (made once at start-up) are recognised with ==, never by their text.
// Immutable once made; safe to copy and compare from any thread.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace core {

class Error {
 public:
  // The empty Error means "no error".
  Error() noexcept = default;

  // A new error with an identity of its own.
  static Error New(std::string message);

  explicit operator bool() const noexcept { return static_cast<bool>(message_); }

  // The message text; empty for no error.
  const std::string& Message() const noexcept;

  // Identity: two Errors are equal when one was copied from the other,
  // or when both are "no error". Errors with equal texts made apart differ.
  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.message_ == b.message_;
  }

 private:
  explicit Error(std::shared_ptr<const std::string> message) : message_(std::move(message)) {}
  std::shared_ptr<const std::string> message_;
};

// A new error whose text is fmt::format(format, args...).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// An error for a failed system call, worded as "op path: reason" (or
// "op: reason" without a path). errnum is the system's code: errno on POSIX,
// whose reason is strerror's text; on Windows a system error code
// (GetLastError), whose reason is the system's own text for it.
Error SystemError(std::string_view op, std::string_view path, int errnum);

// End of a stream: what a Reader returns when nothing more will come.
extern const Error ErrEOF;
// Any operation on a file after Close.
extern const Error ErrClosed;
// A writer accepted fewer bytes than it was given, without an error of its own.
extern const Error ErrShortWrite;

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  auto format(const core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
