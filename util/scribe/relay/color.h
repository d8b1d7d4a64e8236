// ANSI colour sequences: Rich wraps a text in one, Background is a colour
// option, WriteRich writes a text coloured to the outputs that take colour
// and plain to the others. Stateless; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/core/io.h"

namespace relay {

// A colour option: may change the text, the colour code and the printf-style
// template ("%d" takes the code, "%s" the text) before the template is filled.
using RichOption = std::function<void(std::string& text, int& code, std::string& format)>;

// Adds 10 to the code: a basic foreground colour 30..37 becomes the matching
// background 40..47. The template is left as chosen, so a code outside 30..47
// stays in the 256-colour form.
void Background(std::string& text, int& code, std::string& format);

// The text wrapped in a colour sequence: ESC[<code>m<text>ESC[0m for codes 30
// to 47, ESC[38;5;<code>m<text>ESC[0m for every other code. The template is
// chosen from the code given here, then the options run in order, then the
// template is filled with the code and text as they left them. An empty text
// gives an empty result without running the options; a template an option
// made malformed gives the text plain.
std::string Rich(std::string text, int code, const std::vector<RichOption>& options = {});

// Writes text to w: to a printer, each of its outputs gets the coloured form
// (colour outputs) or the plain text (the others) directly, bypassing the
// printer's mode, buffer and mutex, each form built at most once per call; to
// any other writer, the coloured form when SupportColors(w), else the plain
// text, in one write. An empty text writes nothing; write errors are ignored.
// On a printer the outputs list is read without its mutex: call only once the
// printer's configuration is finished.
void WriteRich(core::Writer& w, std::string_view text, int code,
               const std::vector<RichOption>& options = {});

}  // namespace relay
