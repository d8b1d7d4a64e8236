/*
 * Takes the processor count from the calling thread's affinity mask, else from the hardware count.
 */
#include <sched.h>

#include <thread>

#include "cmd/quayc/machine.h"

namespace quayc {

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached, for example, when the kernel's mask outgrows cpu_set_t; 0 here means unknown, so 1 is
  // returned.
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

std::string NullDevice() { return "/dev/null"; }

}  // namespace quayc
