// Making outside text safe to put in a log line: URLs lose their password,
// text from the network loses its control characters. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace report {

// The URL with the secret of its user-info replaced by "***": the password
// of "user:password@" (scheme://user:***@host/...), or the whole user name
// when there is no password (scheme://***@host/...), since a lone user name
// often is a token. A URL without user-info is returned unchanged. Control
// characters are escaped as in EscapeControls.
// A text without "://" is read as libcurl would guess it: after a leading
// "scheme:" and any slashes, or from its start, up to the first "/", "?" or
// "#", so "user:pw@host/f" and "http:/user:pw@host/f" lose their password too.
std::string RedactUrl(std::string_view url);

// The URL without its user-info, query and fragment ("scheme://host/path"),
// control characters escaped as in EscapeControls: what may be kept where
// others can read it, since a query may be a signature and a user name a
// token. The user-info is found as RedactUrl finds it.
std::string BareUrl(std::string_view url);

// The URL redacted as RedactUrl does, in double quotes and escaped as
// QuoteRemote escapes, for a URL the user gave that may not parse.
std::string QuoteUrl(std::string_view url);

// Control characters (C0, DEL, and C1 both as UTF-8 and as a single byte)
// become \xNN escapes (\u00NN for a C1 character encoded in UTF-8), so a
// server cannot move the cursor or recolour a console through our log; any
// other byte that is not part of valid UTF-8 becomes \xNN too. The
// bidirectional controls (see HoldsBidiControl) become \uNNNN, so a text
// cannot reorder how the rest of its line shows. A backslash becomes "\\",
// so an escape in the output always means an escaped byte.
std::string EscapeControls(std::string_view text);

// The same escapes, but a backslash stays as it is: for a whole message
// whose outside parts were escaped where it was made, so a second pass
// changes nothing and a part that was not escaped still cannot reach the
// console raw.
std::string EscapeMessage(std::string_view text);

// True when the text holds a control character: C0, DEL, or C1 either
// encoded in UTF-8 or as a single byte that is not part of a UTF-8 sequence.
bool HoldsControl(std::string_view text);

// True when the text holds a bidirectional control encoded in UTF-8: an
// embedding, override or isolate (U+202A-U+202E, U+2066-U+2069) or a mark
// (U+200E, U+200F, U+061C). They make text show in another order than it
// is stored, so "invoice<U+202E>fdp.exe" shows as a PDF's name.
bool HoldsBidiControl(std::string_view text);

// The text in double quotes, escaped as EscapeControls does, with inner
// quotes escaped too.
std::string QuoteRemote(std::string_view text);

}  // namespace report
