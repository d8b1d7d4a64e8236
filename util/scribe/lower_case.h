// Package-internal: one character lower-cased by the system's Unicode
// tables, for matching level names without regard to letter case. One source
// file per platform; safe from any thread.
#pragma once

namespace scribe {

// rune's lower-case form by Unicode's simple mapping (so U+0130, capital I
// with dot, becomes a plain i); rune itself when it has none. Where the
// system's tables cannot be had, ASCII letters alone are lowered.
char32_t lowerRune(char32_t rune);

}  // namespace scribe
