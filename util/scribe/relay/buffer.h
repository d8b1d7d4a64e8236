// The printer's in-memory buffer: written at the end, read (and so drained)
// from the front. Not thread-safe: the printer serialises it in sync mode.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/core/io.h"

namespace relay {

class memoryBuffer final : public core::Writer, public core::Reader {
 public:
  // Appends all bytes; never fails.
  core::IoResult Write(std::string_view bytes) override;
  // Moves up to buf.size() unread bytes into buf. With nothing unread:
  // ErrEOF, or no error when buf is empty.
  core::IoResult Read(std::span<char> buf) override;
  // Every unread byte at once; the buffer is empty afterwards.
  std::string Drain();
  std::size_t Size() const noexcept { return data_.size() - read_; }

 private:
  std::string data_;
  std::size_t read_ = 0;  // bytes of data_ already read
};

}  // namespace relay
