/*
 * Makes errors whose identity is the shared message string they point to, and defines the fixed
 * errors that callers compare with ==.
 */
#include "util/core/error.h"

namespace core {

Error Error::New(std::string message) {
  return Error(std::make_shared<const std::string>(std::move(message)));
}

const std::string& Error::Message() const noexcept {
  // Message returns a reference, so "no error" needs a string that outlives the call.
  static const std::string empty;
  return message_ ? *message_ : empty;
}

const Error ErrEOF = Error::New("EOF");
const Error ErrClosed = Error::New("file already closed");
const Error ErrShortWrite = Error::New("short write");

}  // namespace core
