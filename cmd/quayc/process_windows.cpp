#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "cmd/quayc/process.h"
#include "util/core/utf16.h"

namespace quayc {

std::vector<std::string> CommandLine(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // Only out of memory: the C run time's reading is the next best.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(core::Utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

void GuardStandardStreams() {}

}  // namespace quayc
