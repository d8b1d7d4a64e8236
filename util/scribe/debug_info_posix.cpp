#include <backtrace.h>
#include <dlfcn.h>

#include "util/scribe/debug_info.h"

namespace scribe {

void ignoreDebugInfoError(void*, const char*, int) {}

backtrace_state* debugInfo() {
  // No file name: libbacktrace reads the running executable and the shared
  // libraries loaded with it, wherever each was mapped.
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, ignoreDebugInfoError, nullptr);
  return state;
}

std::uintptr_t debugAddress(const void* address) {
  return reinterpret_cast<std::uintptr_t>(address);
}

std::string objectPathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return std::string();
  return info.dli_fname;
}

}  // namespace scribe
