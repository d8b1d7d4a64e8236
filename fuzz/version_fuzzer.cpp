// The Windows version banner, as the command interpreter would print it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "util/scribe/relay/terminal/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const terminal::versionInfo info = terminal::parseVersion(text);
  // A failed parse may not leave one number behind: a major that was read before the build failed
  // has to go back to -1 as well.
  if (info.err) {
    fuzz::Check(info.major == -1 && info.build == -1, "a failed parse leaves -1 in both numbers");
    fuzz::Check(!info.err.Message().empty(), "an error has a text");
  }
  // Only a text that lacks a bracket is tied to one exact error; with both present, in whatever
  // order, any outcome passes here.
  if (text.find('[') == std::string_view::npos || text.find(']') == std::string_view::npos) {
    fuzz::Check(info.err == terminal::errUnknownVersion(), "no brackets, no version");
  }
  return 0;
}
