#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <memory>

#include "cmd/quayc/process.h"
#include "util/core/utf16.h"

namespace quayc {

namespace {

// Owns what CommandLineToArgvW allocates.
struct localFree {
  void operator()(wchar_t** p) const noexcept { (void)::LocalFree(p); }
};

}  // namespace

std::vector<std::string> CommandLine(int argc, char** argv) {
  int count = 0;
  const std::unique_ptr<wchar_t*, localFree> wide(
      ::CommandLineToArgvW(::GetCommandLineW(), &count));
  // Only out of memory: the C run time's reading is the next best.
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(core::Utf8(wide.get()[i]));
  return args;
}

void GuardStandardStreams() {}

}  // namespace quayc
