/*
 * Gives tests a scratch directory, whole-file reads and writes, and repeatable pseudo-random
 * bytes. A TempDir uses its path as the mark of ownership: an empty path means there is nothing to
 * delete, which is how a move hands the tree over. The file helpers turn a returned core::Error
 * into an exception, so callers have no result to check.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "util/core/file.h"

namespace testsupport {

namespace {

[[noreturn]] void throwError(const core::Error& err) { throw std::runtime_error(err.Message()); }

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

// The exchange leaves the source's path empty for certain, so its destructor deletes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The tree held so far must go first, or it would stay on disk once path_ is replaced.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has no parent, and create_directories would fail on an empty path.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  auto [file, err] = core::File::Open(path.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err) throwError(err);
  if (auto r = file.Write(bytes); r.err) throwError(r.err);
  // Closed explicitly so that an error reported only at close still throws.
  if (auto closeErr = file.Close()) throwError(closeErr);
}

std::string ReadFile(const std::filesystem::path& path) {
  auto [file, err] = core::File::Open(path.string(), O_RDONLY);
  if (err) throwError(err);
  struct stat st {};
  if (::fstat(file.Fd(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "stat " + path.string());
  }
  // The size is a hint only: the loop reads to the end whatever it finds.
  std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
  // A 3-byte file gets a 4-byte buffer: after 3 bytes the next read still has room to report the
  // end, without doubling. The extra byte also keeps the size above 0, which doubling could never
  // raise.
  std::size_t done = 0;
  for (;;) {
    if (done == content.size()) content.resize(content.size() * 2);
    auto r = file.Read(std::span<char>(content.data() + done, content.size() - done));
    if (r.err == core::ErrEOF) break;
    if (r.err) throwError(r.err);
    done += r.n;
  }
  content.resize(done);
  return content;
}

std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  // splitmix64: one multiply-xorshift step per 8 bytes, stored little-endian
  // byte by byte so the sequence does not depend on the host's byte order.
  std::string bytes(size, '\0');
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // The copy needs a full word of room. The byte loop below serves big-endian hosts and a short
    // last word, such as the final 3 bytes of 1003.
    if (std::endian::native == std::endian::little && i + 8 <= size) {
      std::memcpy(bytes.data() + i, &z, 8);
      continue;
    }
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) {
      bytes[i + k] = static_cast<char>(static_cast<unsigned char>(z >> (8 * k)));
    }
  }
  return bytes;
}

}  // namespace testsupport
