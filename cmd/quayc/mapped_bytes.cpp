/*
 * Widens a requested file range to the page boundary mmap needs and keeps both views of it: base_
 * and size_ for munmap, data_ and length_ for the reader. A null base_ means nothing is owned, as
 * after a move, an empty request or a failed mmap.
 */
#include "cmd/quayc/mapped_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quayc {

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      length_(std::exchange(other.length_, 0)) {}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  if (this != &other) {
    unmap();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

MappedBytes::~MappedBytes() { unmap(); }

void MappedBytes::unmap() noexcept {
  if (base_ != nullptr) ::munmap(base_, size_);
  base_ = nullptr;
}

std::pair<MappedBytes, core::Error> MappedBytes::Map(int fd, const std::string& name,
                                                     std::int64_t offset, std::size_t length) {
  static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
  MappedBytes m;
  // mmap refuses a zero length, so an empty range yields an object without a mapping and no error.
  if (length == 0) return {std::move(m), core::Error()};
  // With 4096-byte pages, offset 10000 and length 100 give start 8192, size 1908 and data_ 1808
  // bytes into the mapping.
  const std::int64_t start = offset - offset % page;
  const auto size = static_cast<std::size_t>(offset - start) + length;
  void* base =
      ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) return {std::move(m), core::SystemError("mmap", name, errno)};
  m.base_ = base;
  m.size_ = size;
  m.data_ = static_cast<const char*>(base) + (offset - start);
  m.length_ = length;
  return {std::move(m), core::Error()};
}

}  // namespace quayc
