// Naming the output file from what a server sends: the Content-Disposition
// header (media-type parameters, RFC 2231 forms) and the percent-encoded URL
// path. The input is taken as both a header value and a path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/quayc/media_type.h"
#include "cmd/quayc/output_name.h"
#include "fuzz/check.h"

namespace {

bool hasUpperAscii(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// What every name we would create a file under must satisfy.
void checkUsableName(std::string_view name) {
  fuzz::Check(name.find('/') == std::string_view::npos, "a usable name holds no '/'");
  fuzz::Check(name.find('\0') == std::string_view::npos, "a usable name holds no NUL");
  fuzz::Check(name != "" && name != "." && name != "..", "a usable name is no directory");
}

void fuzzMediaType(std::string_view text) {
  auto mt = quayc::ParseMediaType(text);
  if (!mt) return;
  fuzz::Check(!mt->type.empty(), "a parsed media type has a type");
  fuzz::Check(!hasUpperAscii(mt->type), "the type is lower-cased");
  for (const auto& [name, value] : mt->params) {
    fuzz::Check(!hasUpperAscii(name), "parameter names are lower-cased");
  }
}

void fuzzDisposition(std::string_view header) {
  auto name = quayc::NameFromDisposition(header);
  if (!name) return;
  checkUsableName(*name);
  fuzz::Check(name->find('\\') == std::string::npos, "a name from the header holds no '\\'");
  fuzz::Check(!quayc::CheckOutputName(*name), "a name from the header passes CheckOutputName");
}

void fuzzPath(std::string_view path) {
  const std::string decoded = quayc::DecodePath(path);
  fuzz::Check(decoded.size() <= path.size(), "decoding never lengthens a path");
  if (path.find('%') == std::string_view::npos) {
    fuzz::Check(decoded == path, "a path without escapes decodes to itself");
  }
  const std::string name = quayc::NameFromPath(decoded);
  if (!quayc::CheckOutputName(name)) checkUsableName(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzMediaType(text);
  fuzzDisposition(text);
  fuzzPath(text);
  return 0;
}
