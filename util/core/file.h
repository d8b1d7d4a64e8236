// core::File: a move-only owner of an operating-system file descriptor that
// is also a Writer, Reader and Closer. Write, Read and WriteAt may be called
// from several threads at once (each is one or more plain system calls);
// Close must not race with them. The standard streams are non-owning Files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "util/core/io.h"

namespace core {

class File final : public Writer, public Reader, public Closer {
 public:
  File() noexcept = default;
  // Takes ownership of fd when owned is true; name is used in error texts.
  File(int fd, std::string name, bool owned = true) noexcept;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // open(2) with O_CLOEXEC added; the error reads "open <path>: <reason>".
  static std::pair<File, Error> Open(const std::string& path, int flags, mode_t mode = 0);

  // The process's standard streams; never closed by this program.
  static File& Stdout();
  static File& Stderr();

  bool IsOpen() const noexcept { return fd_ >= 0; }
  int Fd() const noexcept { return fd_; }
  const std::string& Name() const noexcept { return name_; }

  // Writes all bytes at the current position, retrying EINTR and short writes.
  IoResult Write(std::string_view bytes) override;
  // Writes all bytes at offset without moving the file position (pwrite).
  IoResult WriteAt(std::string_view bytes, std::int64_t offset);
  IoResult Read(std::span<char> buf) override;
  // Reserves storage for the first length bytes of a regular file, growing it
  // to length when shorter (never shrinking it or touching its bytes), so the
  // writes that follow find their space allocated and a file system that
  // cannot hold length bytes says so now. A no-op for other kinds of file,
  // on file systems without the operation, and off Linux (no zero-filling
  // fallback: that would write the whole file twice).
  Error Allocate(std::int64_t length);
  // Reserves storage for [offset, offset + length) of a regular file without
  // changing its size (blocks past the end stay reserved, unseen), so the
  // size never runs ahead of the bytes written; otherwise as Allocate. For
  // writers that reserve in steps ahead of what they write: a length that is
  // declared but never sent is never reserved, and a file that a stopped run
  // leaves is no longer than its last byte written, so it never looks whole.
  Error AllocateAt(std::int64_t offset, std::int64_t length);
  // Fails with the error Allocate would give when the file cannot grow to
  // length bytes: ENOSPC when the file system has no room, EFBIG past the
  // process's file-size limit or the largest file its file system holds
  // (any length up to the largest 64-bit one is weighed without overflow). Storage the file holds already (up to its
  // size, or reserved past its end) counts as its own. besides is what
  // other files on the same file system will take meanwhile (a state file
  // beside it), counted only when the file itself still needs room. A no-op
  // for other kinds of file and when the room cannot be told. Not to be
  // called while a Write of the same file runs: it moves the file's position
  // for a moment.
  Error CheckRoom(std::int64_t length, std::int64_t besides = 0) const;
  // True for an open regular file (not a device, pipe or terminal).
  bool IsRegular() const;
  // Cuts a regular file to length bytes when it is longer; otherwise nothing.
  Error TruncateAbove(std::int64_t length);
  // Flushes the file's data to stable storage.
  Error Sync();
  // Closes an owned descriptor (a non-owning File just forgets it); a second
  // Close returns ErrClosed.
  Error Close() override;

 private:
  // Reserves [offset, offset + length) of a regular file; keepSize leaves its
  // size as it is, otherwise it grows to offset + length when shorter.
  Error reserve(std::int64_t offset, std::int64_t length, bool keepSize);

  int fd_ = -1;
  bool owned_ = false;
  std::string name_;
};

}  // namespace core
