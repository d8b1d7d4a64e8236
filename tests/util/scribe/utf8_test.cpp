/*
 * Tests the decoder on fixed byte sequences and the encoder by decoding what it wrote. Invalid
 * input yields U+FFFD on both sides, and the decoder then reports a width of 1, so a caller can
 * step over one bad byte and go on.
 */
#include "util/scribe/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, DecodeTable) {
  struct Case {
    std::string text;
    char32_t rune;
    std::size_t width;
  };
  // For C3 A9 the low bits give 3 * 64 + 41 = 0xE9, and the x after them is not counted in the
  // width.
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC4\xB0", 0x130, 2},
      {"\x80", 0xFFFD, 1},              // continuation byte alone
      {"\xC3", 0xFFFD, 1},              // truncated
      {"\xC3(", 0xFFFD, 1},             // bad continuation
      {"\xC0\xAF", 0xFFFD, 1},          // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // beyond U+10FFFF
      {"\xFF", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    auto [rune, width] = scribe::DecodeRune(c.text);
    EXPECT_EQ(static_cast<std::uint32_t>(rune), static_cast<std::uint32_t>(c.rune));
    EXPECT_EQ(width, c.width);
  }
}

TEST(Utf8, EncodeRoundTripsAndReplacesInvalid) {
  // The values on both sides of each change in encoded length, from one byte to four, and the
  // highest code point.
  for (char32_t rune : {U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                        char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out;
    scribe::AppendRune(out, rune);
    auto [back, width] = scribe::DecodeRune(out);
    EXPECT_EQ(static_cast<std::uint32_t>(back), static_cast<std::uint32_t>(rune));
    EXPECT_EQ(width, out.size());
  }
  std::string out;
  // A surrogate and a value past the last code point each append EF BF BD, which is U+FFFD.
  scribe::AppendRune(out, 0xD800);
  scribe::AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
