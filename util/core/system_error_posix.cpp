// SystemError on POSIX systems: the reason is strerror_r's text.
#include <cstring>

#include "util/core/error.h"

namespace core {

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* reason = strerror_r(errnum, buf, sizeof buf);
  if (path.empty()) return Errorf("{}: {}", op, reason);
  return Errorf("{} {}: {}", op, path, reason);
}

}  // namespace core
