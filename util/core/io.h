// The byte-stream interfaces every package shares: Writer, Reader, Closer.
// Writers are shared by reference and never owned by what writes to them;
// whether a given implementation is thread-safe is stated on the implementation.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "util/core/error.h"

namespace core {

// Result of one write or read: how many bytes were taken (or read) and why
// it stopped short, if it did.
struct IoResult {
  std::size_t n = 0;
  Error err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes bytes; a result with n < bytes.size() carries an error.
  virtual IoResult Write(std::string_view bytes) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; ErrEOF once nothing more will come.
  virtual IoResult Read(std::span<char> buf) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class WriteCloser : public Writer, public Closer {};

}  // namespace core
