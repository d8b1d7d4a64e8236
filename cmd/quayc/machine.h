// What the downloader asks of the machine it runs on: how many processors
// it may use and where bytes kept by no one go. One source file per
// platform. Free functions, safe from any thread.
#pragma once

#include <string>

namespace quayc {

// The number of logical processors this process may run on.
int AvailableProcessors();

// The default output: the platform's null device.
std::string NullDevice();

}  // namespace quayc
