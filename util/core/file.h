// core::File: a move-only owner of an operating-system file (a descriptor on
// POSIX, a HANDLE on Windows) that is also a Writer, Reader and Closer. Write,
// Read, WriteAt and ReadAt may be called from several threads at once (each
// is one or more plain system calls); Close must not race with them. The
// standard streams are non-owning Files. One source file per platform.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "util/core/io.h"

namespace core {

// How File::Open opens a path. Names are UTF-8; on Windows they reach the
// system as UTF-16, and every file is opened in binary.
struct OpenMode {
  enum class Access {
    kRead,
    kWrite,
    kReadWrite,
    kAppend,  // written only, every Write at the end whoever else appends
  };
  enum class Create {
    kNever,      // the file must exist
    kIfMissing,  // created when missing, never truncated
    kTruncate,   // created when missing, emptied when there
    kExclusive,  // created new: an existing name of any kind (a link too) fails
  };
  Access access = Access::kRead;
  Create create = Create::kNever;
  // Refuses a path whose last element is a symbolic link (O_NOFOLLOW); on
  // Windows any reparse point (a symbolic link, a junction), which is then
  // neither truncated nor written. Links in the folders above are followed.
  bool noFollow = false;
  // Opens without waiting and leaves the file non-blocking (O_NONBLOCK): a
  // FIFO without a writer opens for reading at once. POSIX only; Windows
  // never waits to open a file.
  bool nonBlocking = false;
  // Permission bits of a file that is created, before the umask (POSIX);
  // Windows gives a new file its folder's inherited access rules instead.
  unsigned permissions = 0644;
};

// Why an Open failed, for callers that act on it; the Error says it for
// people.
enum class OpenFailure {
  kNone,
  kMissing,  // the name, or a folder on its way, does not exist
  kExists,   // kExclusive, and the name is taken
  kLink,     // noFollow, and the name is a link (a reparse point)
  kOther,
};

// What is behind an open file. A FIFO and an anonymous pipe are both kPipe;
// on Windows a socket is kPipe too (the system tells them apart from
// neither), and consoles and the null device are kCharDevice.
enum class FileKind {
  kUnknown,  // closed, or the system would not say
  kRegular,
  kDirectory,
  kCharDevice,
  kBlockDevice,
  kPipe,
  kSocket,
};

// Which file an open file is, whatever name it was opened by: two Files
// with equal ids are the same file (the same device and inode on POSIX, the
// same volume and file index on Windows).
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct OpenResult;

class File final : public Writer, public Reader, public Closer {
 public:
  // An open file's handle as the system knows it: the descriptor on POSIX, the
  // HANDLE's value on Windows. kNoHandle (which is also Windows'
  // INVALID_HANDLE_VALUE) is none.
  using Native = std::intptr_t;
  static constexpr Native kNoHandle = -1;

  File() noexcept = default;
  // Takes ownership of handle when owned is true; name is used in error
  // texts.
  File(Native handle, std::string name, bool owned = true) noexcept;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // Opens path as mode says, never inherited by child processes; the File
  // is named path, and the error reads "open <path>: <reason>".
  static OpenResult Open(const std::string& path, const OpenMode& mode);
  // As above, but the File and the error call it name (a path escaped for
  // the console, say) instead of path.
  static OpenResult Open(const std::string& path, const OpenMode& mode, std::string name);

#ifndef _WIN32
  // open(2) itself, for POSIX-only code: flags and mode as open takes them,
  // O_CLOEXEC added; the error reads "open <path>: <reason>".
  static std::pair<File, Error> Open(const std::string& path, int flags, unsigned mode = 0);
  // The descriptor; -1 when none is open.
  int Fd() const noexcept { return static_cast<int>(handle_); }
#endif

  // The process's standard streams; never closed by this program.
  static File& Stdout();
  static File& Stderr();

  bool IsOpen() const noexcept { return handle_ != kNoHandle; }
  Native Handle() const noexcept { return handle_; }
  const std::string& Name() const noexcept { return name_; }

  // Writes all bytes at the current position, retrying EINTR and short
  // writes. On Windows a console is written as UTF-16 text (each Write
  // converted on its own, so a character cut between two Writes shows as
  // U+FFFD); anything else gets the bytes as they are.
  IoResult Write(std::string_view bytes) override;
  // Writes all bytes at offset. On POSIX the file position stays where it
  // was (pwrite); on Windows it moves past the bytes, so a file is written
  // either in order or at offsets, never both.
  IoResult WriteAt(std::string_view bytes, std::int64_t offset);
  IoResult Read(std::span<char> buf) override;
  // Reads up to buf.size() bytes at offset (fewer near the end); ErrEOF at or
  // past the end. The file position: as for WriteAt.
  IoResult ReadAt(std::span<char> buf, std::int64_t offset);
  // Reserves storage for the first length bytes of a regular file, growing it
  // to length when shorter (never shrinking it or touching its bytes), so the
  // writes that follow find their space allocated and a file system that
  // cannot hold length bytes says so now. A no-op for other kinds of file,
  // and where the system has no such operation (no zero-filling fallback:
  // that would write the whole file twice).
  Error Allocate(std::int64_t length);
  // Reserves storage for [offset, offset + length) of a regular file without
  // changing its size (blocks past the end stay reserved, unseen), so the
  // size never runs ahead of the bytes written; otherwise as Allocate. For
  // writers that reserve in steps ahead of what they write: a length that is
  // declared but never sent is never reserved, and a file that a stopped run
  // leaves is no longer than its last byte written, so it never looks whole.
  // Windows reserves from the start of the file (its allocation size), and
  // keeps a reservation past the end only while the file is open.
  Error AllocateAt(std::int64_t offset, std::int64_t length);
  // Fails with the error Allocate would give when the file cannot grow to
  // length bytes: no room on the file system, or past the process's
  // file-size limit (POSIX) or the largest file the file system holds; any
  // length up to the largest 64-bit one is weighed without overflow. Storage
  // the file holds already (up to its size, or reserved past its end) counts
  // as its own. besides is what other files on the same file system will
  // take meanwhile (a state file beside it), counted only when the file
  // itself still needs room. A no-op for other kinds of file and when the
  // room cannot be told. Not to be called while a Write of the same file
  // runs: on POSIX it moves the file's position for a moment.
  Error CheckRoom(std::int64_t length, std::int64_t besides = 0) const;
  // What kind of file is open.
  FileKind Kind() const noexcept;
  // True for an open regular file (not a device, pipe, terminal or folder).
  bool IsRegular() const { return Kind() == FileKind::kRegular; }
  // The file's identity, to tell whether two opened names are one file.
  std::pair<FileId, Error> Id() const;
  // The file's size in bytes.
  std::pair<std::int64_t, Error> Size() const;
  // Cuts a regular file to length bytes when it is longer; otherwise nothing.
  Error TruncateAbove(std::int64_t length);
  // Flushes the file's data to stable storage.
  Error Sync();
  // Closes an owned file (a non-owning File just forgets it); a second
  // Close returns ErrClosed.
  Error Close() override;

 private:
  // Reserves [offset, offset + length) of a regular file; keepSize leaves its
  // size as it is, otherwise it grows to offset + length when shorter.
  Error reserve(std::int64_t offset, std::int64_t length, bool keepSize);

  Native handle_ = kNoHandle;
  bool owned_ = false;
  std::string name_;
};

// What File::Open gives: the open File, or an error and why.
struct OpenResult {
  File file;
  Error err;
  OpenFailure failure = OpenFailure::kNone;
};

}  // namespace core
