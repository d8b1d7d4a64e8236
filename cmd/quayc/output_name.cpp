/*
 * Turns a URL path or a Content-Disposition header into a bare file name. NameFromPath works on
 * text already decoded, so an escaped slash (%2F) separates segments like a plain one. A header's
 * name is cut to its last segment first, and only that is put to CheckOutputName.
 */
#include "cmd/quayc/output_name.h"

#include "cmd/quayc/media_type.h"
#include "cmd/quayc/safe_text.h"

namespace quayc {

std::string NameFromPath(std::string_view decodedPath) {
  if (decodedPath.empty()) return ".";
  while (!decodedPath.empty() && decodedPath.back() == '/') decodedPath.remove_suffix(1);
  if (decodedPath.empty()) return "/";
  auto slash = decodedPath.rfind('/');
  return std::string(slash == std::string_view::npos ? decodedPath : decodedPath.substr(slash + 1));
}

std::string DecodePath(std::string_view path) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting bit 0x20 folds A-F onto a-f, so 'F' gives 15; -1 marks a non-digit.
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path: "%41" becomes 'A', while a trailing "%4" is copied
    // unchanged.
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::optional<std::string> NameFromDisposition(std::string_view header) {
  auto mt = ParseMediaType(header);
  if (!mt) return std::nullopt;
  auto it = mt->params.find("filename");
  if (it == mt->params.end() || it->second.empty()) return std::nullopt;
  std::string_view name = it->second;
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) {
    name.remove_prefix(sep + 1);
  }
  // A value ending in a separator, such as "dir/", leaves nothing here and is refused.
  if (name.empty() || CheckOutputName(name)) return std::nullopt;
  return std::string(name);
}

core::Error CheckOutputName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return core::Errorf("output name {} holds a NUL byte", QuoteRemote(name));
  }
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return core::Errorf("output name {} names a directory", QuoteRemote(name));
  }
  return {};
}

}  // namespace quayc
