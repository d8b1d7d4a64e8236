#include "util/scribe/relay/color.h"

#include <fmt/printf.h>

#include <exception>
#include <optional>

#include "util/scribe/relay/printer.h"
#include "util/scribe/relay/terminal.h"

namespace relay {

namespace {

// ESC [ code m text ESC [ 0 m, for the 16 basic foreground and background
// colours 30..47.
constexpr std::string_view basicTemplate = "\x1b[%dm%s\x1b[0m";
// The 256-colour palette form, for every other code.
constexpr std::string_view paletteTemplate = "\x1b[38;5;%dm%s\x1b[0m";

constexpr int firstBasicCode = 30;
constexpr int lastBasicCode = 47;
constexpr int backgroundOffset = 10;

}  // namespace

void Background(std::string& /*text*/, int& code, std::string& /*format*/) {
  code += backgroundOffset;
}

std::string Rich(std::string text, int code, const std::vector<RichOption>& options) {
  if (text.empty()) return text;
  std::string format(code >= firstBasicCode && code <= lastBasicCode ? basicTemplate
                                                                     : paletteTemplate);
  for (const RichOption& option : options) {
    if (option) option(text, code, format);
  }
  try {
    return fmt::sprintf(format, code, text);
  } catch (const std::exception&) {
    // An option left a template fmt rejects: better plain than nothing.
    return text;
  }
}

void WriteRich(core::Writer& w, std::string_view text, int code,
               const std::vector<RichOption>& options) {
  if (text.empty()) return;
  auto* printer = dynamic_cast<Printer*>(&w);
  if (printer == nullptr) {
    if (SupportColors(&w)) {
      (void)w.Write(Rich(std::string(text), code, options));
    } else {
      (void)w.Write(text);
    }
    return;
  }
  std::optional<std::string> colored;  // built on first need, then reused
  for (const auto& output : printer->outputs()) {
    if (!output->supportColors()) {
      (void)output->Write(text);
      continue;
    }
    if (!colored) colored = Rich(std::string(text), code, options);
    (void)output->Write(*colored);
  }
}

}  // namespace relay
