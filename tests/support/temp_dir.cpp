#include "tests/support/temp_dir.h"

#include <bit>
#include <cstring>
#include <random>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "util/core/file.h"

namespace testsupport {

namespace {

[[noreturn]] void throwError(const core::Error& err) { throw std::runtime_error(err.Message()); }

// The path as UTF-8, the text core::File takes (path::string() gives the ANSI
// code page on Windows).
std::string utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  // create_directory makes a folder that was not there, or says it was: a
  // name another process took meanwhile is never shared, on any platform.
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 pick(seed());
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = std::string(prefix) + "-";
    for (int i = 0; i < 6; ++i) name += letters[pick() % letters.size()];
    if (std::filesystem::create_directory(base / name)) {
      path_ = base / name;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace);
      return;
    }
  }
  throw std::runtime_error("no free temporary folder name under " + base.string());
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
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  auto [file, err, failure] = core::File::Open(
      utf8Of(path),
      {.access = core::OpenMode::Access::kWrite, .create = core::OpenMode::Create::kTruncate});
  if (err) throwError(err);
  if (auto r = file.Write(bytes); r.err) throwError(r.err);
  if (auto closeErr = file.Close()) throwError(closeErr);
}

std::string ReadFile(const std::filesystem::path& path) {
  auto [file, err, failure] = core::File::Open(utf8Of(path), core::OpenMode{});
  if (err) throwError(err);
  auto [size, sizeErr] = file.Size();
  if (sizeErr) throwError(sizeErr);
  // The size is a hint only: the loop reads to the end whatever it finds.
  std::string content(static_cast<std::size_t>(size) + 1, '\0');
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
