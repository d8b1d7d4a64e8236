#include "cmd/quayc/output/output_name.h"

#include <algorithm>

#include "cmd/quayc/http/media_type.h"
#include "cmd/quayc/output/resume_state.h"
#include "cmd/quayc/report/safe_text.h"
#include "util/scribe/utf8.h"

namespace output {

namespace {

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// A decoder that meets a byte of no valid sequence reads it as U+FFFD one
// byte wide; U+FFFD itself, encoded, is three.
bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const auto [rune, width] = scribe::DecodeRune(s);
    if (rune == scribe::ReplacementCharacter && width == 1) return false;
    s.remove_prefix(width);
  }
  return true;
}

}  // namespace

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
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      out += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::optional<std::string> DispositionName(std::string_view header) {
  auto mt = http::ParseMediaType(header);
  if (!mt) return std::nullopt;
  auto it = mt->params.find("filename");
  if (it == mt->params.end() || it->second.empty()) return std::nullopt;
  std::string_view name = it->second;
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) {
    name.remove_prefix(sep + 1);
  }
  return std::string(name);
}

std::optional<std::string> NameFromDisposition(std::string_view header) {
  auto name = DispositionName(header);
  if (!name || CheckOutputName(*name)) return std::nullopt;
  return name;
}

core::Error CheckOutputName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return core::Errorf("output name {} names a directory", report::QuoteRemote(name));
  }
  if (report::HoldsControl(name)) {
    return core::Errorf("output name {} holds a control character", report::QuoteRemote(name));
  }
  // The log and the -json summary can name only UTF-8 (any other byte is
  // escaped or replaced there), so such a name would be a file they do not
  // name.
  if (!validUtf8(name)) {
    return core::Errorf("output name {} is not valid UTF-8", report::QuoteRemote(name));
  }
  if (report::HoldsBidiControl(name)) {
    return core::Errorf("output name {} holds a bidirectional control character",
                        report::QuoteRemote(name));
  }
  if (name.find('/') != std::string_view::npos) {
    return core::Errorf("output name {} holds a slash", report::QuoteRemote(name));
  }
  if (name.front() == '.') {
    return core::Errorf("output name {} starts with a dot", report::QuoteRemote(name));
  }
  if (equalsIgnoreAsciiCase(name, kConfigFileName)) {
    return core::Errorf("output name {} is the name of the configuration file",
                        report::QuoteRemote(name));
  }
  // The state file of another download (or of this one) would be read as
  // this one's, or written over by it.
  if (IsStateFileName(name)) {
    return core::Errorf("output name {} is the name of a state file", report::QuoteRemote(name));
  }
  return {};
}

NameChoice ChooseOutputName(std::string_view urlName, std::optional<std::string_view> disposition) {
  NameChoice choice;
  if (disposition) {
    if (auto name = DispositionName(*disposition)) {
      core::Error err = CheckOutputName(*name);
      if (!err) {
        choice.Name = std::move(*name);
        return choice;
      }
      choice.Refused = err.Message();
    }
  }
  if (core::Error err = CheckOutputName(urlName)) {
    choice.Err = err;
    return choice;
  }
  choice.Name = std::string(urlName);
  return choice;
}

}  // namespace output
