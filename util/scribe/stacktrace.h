// Stack traces for debug records: Frame and GetStacktrace, plus the rules
// that hide frames and shorten function names. Everything here is stateless
// and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scribe {

// One caller frame.
struct Frame {
  std::string Function;  // shortened function name (JSON "function")
  std::string Source;    // "file:line" (JSON "source")

  const std::string& String() const { return Source; }
};

// The calling thread's frames, innermost first, among its first 32 return
// addresses, leaving out the frames hidden by frameHidden. A negative limit
// gives none; 0 sets no bound but the 32 addresses; a positive limit caps the
// count. Frames come from debug information only: code built without -g has
// no source path, so its frames are all left out (a release build without
// debug information gives empty traces). The reader of that information
// (gcc 12's libbacktrace) also misses, in some link layouts, the lines of
// inline and template functions that share a translation unit's address
// ranges with another unit; those frames are left out the same way.
// Functions inlined into their caller keep frames of their own, though the
// debug information may give them their bare name only. Never throws.
std::vector<Frame> GetStacktrace(int limit);

// Package-internal, exposed for the tests.

// True for a frame that no trace shows, given its source path and the path of
// the object file holding its code (either may be empty when unknown): code of
// the system's own libraries (installed under /lib or /usr/lib, such as the C
// and C++ run-times), code from the compiler's and system headers (under
// /usr/include or /usr/lib/gcc), code compiled by a relative path (run-time
// libraries built apart and linked into the program itself, as a static
// Windows build holds them), frames without a source path, and frames of
// the logging library itself (a path containing "util/scribe/") except its
// examples ("_examples"), test files ("_test.cpp") and integration file
// ("integration.cpp"). Backslashes in the source path count as slashes.
bool frameHidden(std::string_view sourcePath, std::string_view objectPath);

// Shortens a demangled C++ function name. Argument lists, template arguments,
// ABI tags, cv/ref qualifiers, return types and clone suffixes are dropped;
// then, where the function's owner is
//   a type: "Type.function" (the owner counts as a type when it has template
//     arguments, when the function is its constructor or destructor, or when
//     its name begins with a capital letter, which is how this codebase names
//     types and not namespaces);
//   a namespace: "namespace/function", with the innermost named namespace;
//   nothing (a global function, or only anonymous namespaces): the function
//     name alone.
// Entities local to the function (lambdas, local classes) follow it after
// dots, a lambda without its call operator: "Type.method.{lambda#1}". A name
// that cannot be parsed is returned unchanged.
std::string shortenFunctionName(std::string_view name);

}  // namespace scribe
