// TempDir: an RAII temporary directory, removed with everything in it when
// the owner goes away; plus whole-file helpers and fast deterministic test
// bodies. Set-up failures throw std::system_error so that the test fails.
// A TempDir is owned by one test; the free functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // Creates a fresh directory <system temp>/<prefix>-XXXXXX (mode 0700).
  explicit TempDir(std::string_view prefix = "rapt-test");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removes the tree; errors are ignored.
  ~TempDir();

  const std::filesystem::path& Path() const noexcept { return path_; }
  // Path() / name; creates nothing.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  void remove() noexcept;

  std::filesystem::path path_;
};

// Creates or truncates path (mode 0644, parent directories made as needed)
// and writes bytes to it.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// The whole content of path.
std::string ReadFile(const std::filesystem::path& path);

// size pseudo-random bytes, the same for the same (size, seed) on every run
// and platform; the bytes of a shorter call are a prefix of a longer one.
// Fast enough for bodies of hundreds of MiB.
std::string RandomBytes(std::size_t size, std::uint64_t seed);

}  // namespace testsupport
