#include <windows.h>

#include <bit>
#include <thread>

#include "cmd/quayc/machine.h"

namespace quayc {

int AvailableProcessors() {
  // The process's affinity mask covers its processor group only (up to 64
  // processors); a process runs in one group unless it asks for more, which
  // rapt never does, so that is what it may use.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0) {
    const int n = std::popcount(static_cast<std::uint64_t>(process));
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

// The null device's name, which every folder holds.
std::string NullDevice() { return "NUL"; }

}  // namespace quayc
