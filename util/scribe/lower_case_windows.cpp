#include <windows.h>

#include "util/scribe/lower_case.h"

namespace scribe {

// The system's own tables, by the invariant locale, so the result is the
// same whatever language the user has set. Linguistic casing is Unicode's
// mapping: without it wine (and the system's older tables) leave U+0130 as
// it is. A wide character is UTF-16: a character past U+FFFF goes as its
// pair of surrogates.
char32_t lowerRune(char32_t rune) {
  wchar_t in[2];
  int n = 1;
  if (rune < 0x10000) {
    in[0] = static_cast<wchar_t>(rune);
  } else if (rune <= 0x10FFFF) {
    const char32_t v = rune - 0x10000;
    in[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    n = 2;
  } else {
    return rune;
  }
  wchar_t out[2] = {};
  const int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING,
                                  in, n, out, 2, nullptr, nullptr, 0);
  if (got == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (got == 2 && out[0] >= 0xD800 && out[0] < 0xDC00 && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) +
           (static_cast<char32_t>(out[1]) - 0xDC00);
  }
  if (rune >= 'A' && rune <= 'Z') return rune - 'A' + 'a';
  return rune;
}

}  // namespace scribe
