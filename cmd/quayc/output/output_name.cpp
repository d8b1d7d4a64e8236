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

// Windows' rules, checked after the common ones: a character it refuses, a
// name it would shorten, a device's name.
core::Error checkWindowsName(std::string_view name) {
  constexpr std::string_view refused = "\\:*?\"<>|";
  if (const auto at = name.find_first_of(refused); at != std::string_view::npos) {
    return core::Errorf("output name {} holds {}, which Windows refuses in a name",
                        report::QuoteRemote(name), report::QuoteRemote(name.substr(at, 1)));
  }
  if (name.back() == '.' || name.back() == ' ') {
    return core::Errorf("output name {} ends in a dot or a space, which Windows drops",
                        report::QuoteRemote(name));
  }
  // Windows reads a device's name before the first dot, trailing spaces
  // dropped, as that device wherever the name is opened.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // CONIN$ and CONOUT$ name the console itself.
  constexpr std::string_view devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  bool device = std::ranges::any_of(
      devices, [&](std::string_view d) { return equalsIgnoreAsciiCase(base, d); });
  if (!device && base.size() >= 4) {
    const std::string_view stem = base.substr(0, 3);
    const std::string_view number = base.substr(3);
    // The digits 1 to 9, and the superscripts 1, 2 and 3 in UTF-8.
    constexpr std::string_view numbers[] = {"1", "2", "3", "4",        "5",        "6",
                                            "7", "8", "9", "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    device = (equalsIgnoreAsciiCase(stem, "com") || equalsIgnoreAsciiCase(stem, "lpt")) &&
             std::ranges::find(numbers, number) != std::end(numbers);
  }
  if (device) {
    return core::Errorf("output name {} is a device's name on Windows", report::QuoteRemote(name));
  }
  return {};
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

std::optional<std::string> NameFromDisposition(std::string_view header, NameRules rules) {
  auto name = DispositionName(header);
  if (!name || CheckOutputName(*name, rules)) return std::nullopt;
  return name;
}

core::Error CheckOutputName(std::string_view name, NameRules rules) {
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
  if (rules == NameRules::kWindows) return checkWindowsName(name);
  return {};
}

NameChoice ChooseOutputName(std::string_view urlName, std::optional<std::string_view> disposition,
                            NameRules rules) {
  NameChoice choice;
  if (disposition) {
    if (auto name = DispositionName(*disposition)) {
      core::Error err = CheckOutputName(*name, rules);
      if (!err) {
        choice.Name = std::move(*name);
        return choice;
      }
      choice.Refused = err.Message();
    }
  }
  if (core::Error err = CheckOutputName(urlName, rules)) {
    choice.Err = err;
    return choice;
  }
  choice.Name = std::string(urlName);
  return choice;
}

}  // namespace output
