// Package-internal: what a stack trace asks of the platform. libbacktrace's
// state for the program's own debug information, the address that
// information gives a code address, and the file holding the code. One
// source file per platform; all three are safe from any thread.
#pragma once

#include <cstdint>
#include <string>

struct backtrace_state;

namespace scribe {

// Ignores an error of libbacktrace: missing or unreadable debug information
// leaves an address without a location.
void ignoreDebugInfoError(void* data, const char* message, int errnum);

// libbacktrace keeps what it has read of the debug information in a state,
// made on first use. It offers no way to free one, so the process keeps this
// one for good; made "threaded", it may be used by several threads at once.
// Null when it cannot be made.
backtrace_state* debugInfo();

// The address the debug information gives the code at address.
std::uintptr_t debugAddress(const void* address);

// The path of the executable or library holding address; empty when unknown.
std::string objectPathOf(const void* address);

}  // namespace scribe
