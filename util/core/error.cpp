#include "util/core/error.h"

#include <cstring>

namespace core {

Error Error::New(std::string message) {
  return Error(std::make_shared<const std::string>(std::move(message)));
}

const std::string& Error::Message() const noexcept {
  static const std::string empty;
  return message_ ? *message_ : empty;
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* reason = strerror_r(errnum, buf, sizeof buf);
  if (path.empty()) return Errorf("{}: {}", op, reason);
  return Errorf("{} {}: {}", op, path, reason);
}

const Error ErrEOF = Error::New("EOF");
const Error ErrClosed = Error::New("file already closed");
const Error ErrShortWrite = Error::New("short write");

}  // namespace core
