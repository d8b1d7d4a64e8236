// Making outside text safe to put in a log line: URLs lose their password,
// text from the network loses its control characters. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quayc {

// The URL with the password of its user-info replaced by "***"
// (scheme://user:***@host/...); a URL without one is returned unchanged.
// Control characters are escaped as in EscapeControls.
std::string RedactUrl(std::string_view url);

// Control characters (C0, DEL, and the C1 range encoded in UTF-8) become
// \xNN escapes (\u00NN for C1), and a backslash becomes "\\", so a server
// cannot move the cursor or recolour a console through our log.
std::string EscapeControls(std::string_view text);

// The text in double quotes, escaped as EscapeControls does, with inner
// quotes escaped too.
std::string QuoteRemote(std::string_view text);

}  // namespace quayc
