#include "util/scribe/stacktrace.h"

#include <backtrace.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <cstdint>
#include <mutex>
#include <optional>

#include "util/scribe/debug_info.h"

namespace scribe {
namespace {

// Bound of the stack walk, in return addresses.
constexpr std::size_t maxAddresses = 32;

constexpr std::string_view anonymousNamespace = "(anonymous namespace)";
constexpr std::size_t npos = std::string_view::npos;

// One "::"-separated part of a qualified name, with its decorations dropped.
struct namePart {
  std::string name;
  bool templated = false;  // had template arguments
  bool function = false;   // had an argument list
};

bool identifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '~' || c == '.';
}

bool upperAscii(char c) { return c >= 'A' && c <= 'Z'; }

// Index just past the bracket that closes the one at s[open]; npos when the
// brackets do not balance.
std::size_t skipBalanced(std::string_view s, std::size_t open, char opening, char closing) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == opening) {
      ++depth;
    } else if (s[i] == closing && --depth == 0) {
      return i + 1;
    }
  }
  return npos;
}

// "{lambda(int, char)#1}" becomes "{lambda#1}"; other local entities such as
// "{unnamed type#1}" stay as they are.
std::string localEntityName(std::string_view entity) {
  static constexpr std::string_view lambda = "{lambda";
  if (!entity.starts_with(lambda) || entity.size() <= lambda.size() ||
      entity[lambda.size()] != '(') {
    return std::string(entity);
  }
  const std::size_t end = skipBalanced(entity, lambda.size(), '(', ')');
  if (end == npos) return std::string(entity);
  return std::string(lambda) + std::string(entity.substr(end));
}

// Splits a demangled name into its parts, dropping return types, argument
// lists, template arguments, ABI tags, qualifiers and clone suffixes.
// Nothing when the name does not have the expected shape.
std::optional<std::vector<namePart>> splitName(std::string_view s) {
  std::vector<namePart> parts;
  std::size_t i = 0;
  const auto at = [&](std::string_view text) { return s.substr(i).starts_with(text); };
  const auto skipAbiTags = [&] {
    while (at("[abi:")) {
      const std::size_t end = s.find(']', i);
      if (end == npos) return false;
      i = end + 1;
    }
    return true;
  };

  while (i < s.size()) {
    namePart part;
    if (at(anonymousNamespace)) {
      part.name = anonymousNamespace;
      i += anonymousNamespace.size();
    } else if (s[i] == '{') {
      const std::size_t end = skipBalanced(s, i, '{', '}');
      if (end == npos) return std::nullopt;
      part.name = localEntityName(s.substr(i, end - i));
      i = end;
    } else {
      std::size_t end = i;
      while (end < s.size() && identifierChar(s[end])) ++end;
      if (end == i) return std::nullopt;
      part.name = s.substr(i, end - i);
      i = end;
      if (part.name == "operator") {
        // The operator's symbol (or target type) runs up to its argument list.
        end = at("()") ? i + 2 : s.find('(', i);
        if (end == npos) return std::nullopt;
        part.name += s.substr(i, end - i);
        i = end;
      }
    }
    if (!skipAbiTags()) return std::nullopt;
    if (at("<")) {
      const std::size_t end = skipBalanced(s, i, '<', '>');
      if (end == npos) return std::nullopt;
      part.templated = true;
      i = end;
      if (!skipAbiTags()) return std::nullopt;
    }
    if (at("(")) {
      const std::size_t end = skipBalanced(s, i, '(', ')');
      if (end == npos) return std::nullopt;
      part.function = true;
      i = end;
      for (bool more = true; more;) {
        more = false;
        for (std::string_view qualifier : {" const", " volatile", " &&", " &", " noexcept"}) {
          if (at(qualifier)) {
            i += qualifier.size();
            more = true;
          }
        }
        if (at("[abi:")) {
          if (!skipAbiTags()) return std::nullopt;
          more = true;
        }
      }
    }
    const bool function = part.function;
    parts.push_back(std::move(part));
    if (i == s.size() || at(" [clone ")) break;
    if (at("::")) {
      i += 2;
      continue;
    }
    if (!function && (s[i] == ' ' || s[i] == '*' || s[i] == '&')) {
      // What came so far is the return type of a function template.
      while (i < s.size() && (s[i] == ' ' || s[i] == '*' || s[i] == '&')) ++i;
      parts.clear();
      continue;
    }
    return std::nullopt;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool ownerIsType(const namePart& owner, const std::string& function) {
  return owner.templated || upperAscii(owner.name.front()) || owner.name.front() == '{' ||
         function == owner.name || function == "~" + owner.name;
}

bool systemLibrary(std::string_view objectPath) {
  for (std::string_view dir : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/"}) {
    if (objectPath.starts_with(dir)) return true;
  }
  return false;
}

// One source location of a code address: the address's own function, or one
// of the functions inlined at it.
struct sourceLocation {
  std::string file;
  int line = 0;
  std::string function;  // demangled
};

// Called by libbacktrace once per function at an address, innermost inlined
// function first. Nothing may be thrown back through the C library: a
// failure stops the walk (a non-zero result) with what was gathered.
int addLocation(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  try {
    static_cast<std::vector<sourceLocation>*>(data)->push_back(
        {file ? file : "", line, function ? boost::core::demangle(function) : ""});
    return 0;
  } catch (...) {
    return 1;
  }
}

// Called by libbacktrace with the symbol-table entry of an address.
void setSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  try {
    if (symbol != nullptr) *static_cast<std::string*>(data) = symbol;
  } catch (...) {
  }
}

// The locations of the call instruction that returns to returnAddress,
// innermost inlined function first, the function holding the code last.
std::vector<sourceLocation> callLocations(const char* returnAddress) {
  std::vector<sourceLocation> locations;
  backtrace_state* state = debugInfo();
  if (state == nullptr) return locations;
  // One lookup at a time. A threaded state guards itself with atomics inside
  // the C library, which the thread sanitizer cannot see: memory one thread
  // frees there and another reuses reads as a race. Traces are made for
  // debug records only, so the wait costs little.
  static std::mutex lookups;
  const std::lock_guard lock(lookups);
  // A return address points just past its call, possibly into the next
  // source line or even the next function: look up the call itself.
  const std::uintptr_t call = debugAddress(returnAddress - 1);
  backtrace_pcinfo(state, call, addLocation, ignoreDebugInfoError, &locations);
  if (locations.empty()) return locations;
  // The debug information may name a member function defined outside its
  // class by its bare name ("TestBody"); the symbol table has the full one.
  std::string symbol;
  backtrace_syminfo(state, call, setSymbol, ignoreDebugInfoError, &symbol);
  if (!symbol.empty()) locations.back().function = boost::core::demangle(symbol.c_str());
  return locations;
}

// The program's own sources are compiled by their absolute paths; libraries
// built apart by relative ones.
bool relativePath(std::string_view path) {
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return !path.starts_with('/') && !path.starts_with('\\') && !drive;
}

}  // namespace

bool frameHidden(std::string_view sourcePath, std::string_view objectPath) {
  if (sourcePath.empty() || systemLibrary(objectPath) || relativePath(sourcePath)) return true;
  std::string path(sourcePath);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.starts_with("/usr/include/") || path.starts_with("/usr/lib/gcc/")) return true;
  if (path.find("util/scribe/") == npos) return false;
  return path.find("_examples") == npos && path.find("_test.cpp") == npos &&
         path.find("integration.cpp") == npos;
}

std::string shortenFunctionName(std::string_view name) {
  const std::optional<std::vector<namePart>> parsed = splitName(name);
  if (!parsed) return std::string(name);
  const std::vector<namePart>& parts = *parsed;

  // The outermost function; what follows it is local to it. A part followed
  // by a local entity is a function even without an argument list, as main
  // (not mangled) is in "main::{lambda()#1}::operator()() const".
  std::size_t function = parts.size() - 1;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool enclosesLocal = i + 1 < parts.size() && parts[i + 1].name.starts_with('{') &&
                               parts[i].name != anonymousNamespace;
    if (parts[i].function || enclosesLocal) {
      function = i;
      break;
    }
  }
  std::string shortened = parts[function].name;
  for (std::size_t i = function + 1; i < parts.size(); ++i) {
    if (parts[i].name == "operator()" && parts[i - 1].name.starts_with("{lambda")) continue;
    shortened += '.';
    shortened += parts[i].name;
  }
  if (function == 0) return shortened;

  const namePart& owner = parts[function - 1];
  if (ownerIsType(owner, parts[function].name)) return owner.name + "." + shortened;
  for (std::size_t i = function; i-- > 0;) {
    if (parts[i].name != anonymousNamespace) return parts[i].name + "/" + shortened;
  }
  return shortened;
}

std::vector<Frame> GetStacktrace(int limit) {
  std::vector<Frame> frames;
  if (limit < 0) return frames;
  try {
    // Boost collects the return addresses, the first being this function's
    // own (hidden like every frame of this library); libbacktrace resolves
    // each into its function and the functions inlined into it, so that
    // inlined callers keep frames of their own.
    const boost::stacktrace::stacktrace trace(0, maxAddresses);
    for (const boost::stacktrace::frame& returnFrame : trace) {
      const auto* returnAddress = static_cast<const char*>(returnFrame.address());
      if (returnAddress == nullptr) continue;
      const std::string object = objectPathOf(returnAddress - 1);
      for (const sourceLocation& location : callLocations(returnAddress)) {
        if (frameHidden(location.file, object)) continue;
        frames.push_back(Frame{shortenFunctionName(location.function),
                               fmt::format("{}:{}", location.file, location.line)});
        if (limit > 0 && frames.size() == static_cast<std::size_t>(limit)) return frames;
      }
    }
  } catch (...) {
    // A trace is an addition to a record; when one cannot be made (out of
    // memory) the record goes out with what was gathered.
  }
  return frames;
}

}  // namespace scribe
