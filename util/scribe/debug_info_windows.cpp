// The debug information of a Windows program is the DWARF GCC wrote into the
// executable itself, read by libbacktrace's PE/COFF reader; the system's
// DLLs carry none that it reads, so their frames have no source and are
// hidden.
#include <backtrace.h>
#include <windows.h>

#include "util/core/utf16.h"
#include "util/scribe/debug_info.h"

namespace scribe {
namespace {

std::string modulePath(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    if (n < path.size()) return core::Utf8(std::wstring_view(path.data(), n));
    if (path.size() >= 32768) return std::string();  // the longest path Windows has
    path.resize(path.size() * 2);
  }
}

// Where the executable asked to be loaded (its image base) and where it was.
struct imagePlacement {
  std::uintptr_t preferred = 0;
  std::uintptr_t loaded = 0;
  std::uintptr_t size = 0;
};

imagePlacement placementOf(HMODULE module) {
  imagePlacement at;
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  if (base == nullptr) return at;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  at.preferred = static_cast<std::uintptr_t>(nt->OptionalHeader.ImageBase);
  at.loaded = reinterpret_cast<std::uintptr_t>(base);
  at.size = nt->OptionalHeader.SizeOfImage;
  return at;
}

}  // namespace

void ignoreDebugInfoError(void*, const char*, int) {}

backtrace_state* debugInfo() {
  // libbacktrace is named the executable: without a name it would open
  // /proc/self/exe, which under wine is wine's own loader. It keeps the
  // pointer and reads the file on the first lookup, so the name lives as
  // long as the state.
  static const std::string executable = modulePath(nullptr);
  static backtrace_state* const state =
      executable.empty() ? nullptr
                         : backtrace_create_state(executable.c_str(), /*threaded=*/1,
                                                  ignoreDebugInfoError, nullptr);
  return state;
}

std::uintptr_t debugAddress(const void* address) {
  // GCC 12's PE/COFF reader numbers the code as the image base puts it and
  // never asks where the image was loaded. Windows loads an executable
  // linked with ASLR (binutils' default) elsewhere, so an address of the
  // executable is moved back to where the debug information has it. wine
  // loads at the image base, where this changes nothing.
  static const imagePlacement at = placementOf(::GetModuleHandleW(nullptr));
  const auto pc = reinterpret_cast<std::uintptr_t>(address);
  if (pc < at.loaded || pc - at.loaded >= at.size) return pc;
  return pc - at.loaded + at.preferred;
}

std::string objectPathOf(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    return std::string();
  }
  return modulePath(module);
}

}  // namespace scribe
