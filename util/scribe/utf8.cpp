/*
 * Converts between UTF-8 bytes and code points, one character per call, keeping no state between
 * calls; decoder and encoder share the same width boundaries and reject the same code points.
 */
#include "util/scribe/utf8.h"

namespace scribe {

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  // Unsigned because a signed char would make bytes from 0x80 up negative, and they would pass the
  // ASCII test below.
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t width;
  char32_t rune;
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    width = 2;
    rune = lead & 0x1Fu;
    // Least value needing this width; C0 80 yields 0, so the final check rejects it as overlong.
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    width = 3;
    rune = lead & 0x0Fu;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    width = 4;
    rune = lead & 0x07u;
    smallest = 0x10000;
  } else {
    return {ReplacementCharacter, 1};
  }
  // Must precede the loop, which indexes up to width - 1.
  if (s.size() < width) return {ReplacementCharacter, 1};
  for (std::size_t i = 1; i < width; ++i) {
    const auto next = static_cast<unsigned char>(s[i]);
    if ((next & 0xC0) != 0x80) return {ReplacementCharacter, 1};
    // E2 82 AC goes 0x2, 0x82, 0x20AC.
    rune = (rune << 6) | (next & 0x3Fu);
  }
  if (rune < smallest || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {ReplacementCharacter, 1};
  }
  return {rune, width};
}

void AppendRune(std::string& out, char32_t rune) {
  // Replaced before the width is chosen, so U+FFFD takes the three-byte branch: EF BF BD.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = ReplacementCharacter;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

}  // namespace scribe
