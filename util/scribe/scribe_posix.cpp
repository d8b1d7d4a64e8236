/*
 * Collects the descriptors of the currently open log files, in LogFiles order.
 */
#include "util/scribe/scribe.h"

namespace scribe {

std::vector<int> LogFileDescriptors() {
  std::vector<int> fds;
  for (const core::File* file : LogFiles()) fds.push_back(file->Fd());
  return fds;
}

}  // namespace scribe
