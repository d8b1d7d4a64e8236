// MappedBytes: a move-only owner of a read-only mapping of part of a file,
// so bytes already in the page cache can be read where they lie, without a
// copy. The mapping is unmapped on destruction. Not thread-safe: one owner
// reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "util/core/error.h"

namespace quayc {

class MappedBytes {
 public:
  MappedBytes() noexcept = default;
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();

  // Maps [offset, offset + length) of the open file fd for reading, its
  // pages read in at once. The range must lie within the file: a file that
  // is cut shorter while mapped makes the reader fault. The error reads
  // "mmap <name>: <reason>".
  static std::pair<MappedBytes, core::Error> Map(int fd, const std::string& name,
                                                 std::int64_t offset, std::size_t length);

  std::string_view Bytes() const noexcept { return {data_, length_}; }

 private:
  void unmap() noexcept;

  void* base_ = nullptr;  // the mapping as made, from a page boundary
  std::size_t size_ = 0;
  const char* data_ = nullptr;  // the bytes asked for, within it
  std::size_t length_ = 0;
};

}  // namespace quayc
