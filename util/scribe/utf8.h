// UTF-8 decoding and encoding one character at a time, for the parts of the
// logging package that work on characters rather than bytes. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace scribe {

inline constexpr char32_t ReplacementCharacter = 0xFFFD;

// Decodes the character at the start of s (not empty). An invalid sequence
// (bad lead or continuation byte, truncated, overlong, surrogate, beyond
// U+10FFFF) decodes as U+FFFD one byte wide, so a scan always advances.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);

// Appends rune as UTF-8; a surrogate or a value beyond U+10FFFF is written
// as U+FFFD.
void AppendRune(std::string& out, char32_t rune);

}  // namespace scribe
