/*
 * Writes append to one string and reads advance an offset into it; consumed bytes stay there until
 * Read finds nothing unread or Drain runs.
 */
#include "util/scribe/relay/buffer.h"

#include <algorithm>

namespace relay {

core::IoResult memoryBuffer::Write(std::string_view bytes) {
  data_.append(bytes);
  return {bytes.size(), core::Error()};
}

core::IoResult memoryBuffer::Read(std::span<char> buf) {
  if (Size() == 0) {
    data_.clear();
    read_ = 0;
    if (buf.empty()) return {0, core::Error()};
    return {0, core::ErrEOF};
  }
  const std::size_t n = std::min(buf.size(), Size());
  std::copy_n(data_.data() + read_, n, buf.data());
  read_ += n;
  return {n, core::Error()};
}

std::string memoryBuffer::Drain() {
  std::string out;
  if (read_ == 0) {
    out.swap(data_);
  } else {
    // Copies from offset read_ to the end: "abcdef" with read_ 2 gives "cdef".
    out.assign(data_, read_);
    data_.clear();
  }
  read_ = 0;
  return out;
}

}  // namespace relay
