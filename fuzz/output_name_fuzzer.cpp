// Naming the output file from what a server sends: the Content-Disposition
// header (media-type parameters, RFC 2231 forms) and the percent-encoded URL
// path. The input is taken as a header value, as a path, and as a name the
// server chose. A name that breaks a rule never reaches the file system: its
// creation is tried in a directory that does not exist, so a name that gets
// as far as open(2) shows by the open's error, and nothing is ever created.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/quayc/http/media_type.h"
#include "cmd/quayc/output/output_file.h"
#include "cmd/quayc/output/output_name.h"
#include "fuzz/check.h"
#include "util/scribe/utf8.h"

namespace {

bool hasUpperAscii(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

constexpr const char* kNowhere = "/nonexistent-rapt-fuzz-directory";

bool isConfigName(std::string_view name) {
  if (name.size() != 11) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "config.json"[i]) return false;
  }
  return true;
}

// A name that ends as a state file's or its temporary's does, in any ASCII
// letter case.
bool isStateFileName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.ends_with(".rapt") || lower.ends_with(".rapt.tmp");
}

// A control character by its own reckoning: C0, DEL, C1 as UTF-8 (C2 80 to
// C2 9F), or a byte 0x80-0x9f that no valid UTF-8 sequence holds.
bool holdsControl(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const auto [rune, width] = scribe::DecodeRune(name.substr(i));
    const bool stray = rune == scribe::ReplacementCharacter && width == 1;
    if ((stray && c <= 0x9f) || (!stray && rune <= 0x9f)) return true;
    i += width;
  }
  return false;
}

// A bidirectional control encoded in UTF-8, by its own reckoning: U+061C
// (D8 9C), U+200E and U+200F (E2 80 8E/8F), U+202A to U+202E (E2 80 AA-AE),
// U+2066 to U+2069 (E2 81 A6-A9). Their first bytes are never a
// continuation byte, so a match always starts a character of its own.
bool holdsBidiControl(std::string_view name) {
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(name[i]);
    const auto b1 = static_cast<unsigned char>(name[i + 1]);
    if (b0 == 0xD8 && b1 == 0x9C) return true;
    if (i + 2 >= name.size() || b0 != 0xE2) continue;
    const auto b2 = static_cast<unsigned char>(name[i + 2]);
    if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return true;
    if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return true;
  }
  return false;
}

// Valid UTF-8 by its own reckoning: every byte above 0x7f belongs to a
// sequence the decoder reads as more than one byte, or to an encoded U+FFFD.
bool validUtf8(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const auto [rune, width] = scribe::DecodeRune(name.substr(i));
    if (rune == scribe::ReplacementCharacter && width == 1) return false;
    i += width;
  }
  return true;
}

// What every name we would create a file under must satisfy.
void checkUsableName(std::string_view name) {
  fuzz::Check(name.find('/') == std::string_view::npos, "a usable name holds no '/'");
  fuzz::Check(name.find('\0') == std::string_view::npos, "a usable name holds no NUL");
  fuzz::Check(name != "" && name != "." && name != "..", "a usable name is no directory");
  fuzz::Check(!name.starts_with('.'), "a usable name does not start with a dot");
  fuzz::Check(!holdsControl(name), "a usable name holds no control character");
  fuzz::Check(validUtf8(name), "a usable name is valid UTF-8");
  fuzz::Check(!holdsBidiControl(name), "a usable name holds no bidirectional control");
  fuzz::Check(!isConfigName(name), "a usable name is not the configuration file's");
  fuzz::Check(!isStateFileName(name), "a usable name is not a state file's");
}

// Whatever the server sends as a name: refused by the rules, or usable; and
// only a usable one is ever handed to open(2).
void fuzzServerName(std::string_view name) {
  const core::Error refusal = output::CheckOutputName(name);
  if (!refusal) checkUsableName(name);
  const output::OpenedOutput out = output::CreateServerOutput(kNowhere, std::string(name), 1);
  fuzz::Check(!out.File.IsOpen(), "nothing is created where no directory exists");
  if (refusal) {
    fuzz::Check(out.Err.Message() == refusal.Message(),
                "a refused name never reaches the file system");
  } else {
    fuzz::Check(out.Err.Message().starts_with(std::string("open ") + kNowhere + "/"),
                "a usable name is opened inside the directory given");
  }
}

void fuzzMediaType(std::string_view text) {
  auto mt = http::ParseMediaType(text);
  if (!mt) return;
  fuzz::Check(!mt->type.empty(), "a parsed media type has a type");
  fuzz::Check(!hasUpperAscii(mt->type), "the type is lower-cased");
  for (const auto& [name, value] : mt->params) {
    fuzz::Check(!hasUpperAscii(name), "parameter names are lower-cased");
  }
}

void fuzzDisposition(std::string_view header) {
  auto name = output::NameFromDisposition(header);
  if (!name) return;
  checkUsableName(*name);
  fuzz::Check(name->find('\\') == std::string::npos, "a name from the header holds no '\\'");
  fuzz::Check(!output::CheckOutputName(*name), "a name from the header passes CheckOutputName");
}

void fuzzPath(std::string_view path) {
  const std::string decoded = output::DecodePath(path);
  fuzz::Check(decoded.size() <= path.size(), "decoding never lengthens a path");
  if (path.find('%') == std::string_view::npos) {
    fuzz::Check(decoded == path, "a path without escapes decodes to itself");
  }
  const std::string name = output::NameFromPath(decoded);
  if (!output::CheckOutputName(name)) checkUsableName(name);
  // The input as both the URL's path and the header: what -o "" takes.
  const output::NameChoice choice = output::ChooseOutputName(name, path);
  fuzz::Check(choice.Name.empty() == static_cast<bool>(choice.Err),
              "a choice is either a name or an error");
  if (!choice.Err) checkUsableName(choice.Name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzMediaType(text);
  fuzzDisposition(text);
  fuzzPath(text);
  fuzzServerName(text);
  return 0;
}
