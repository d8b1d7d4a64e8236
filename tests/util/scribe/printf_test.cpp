/*
 * Compares what Sprintf returns with exact expected text, from well-formed directives to wrong
 * argument types, missing or surplus arguments and broken format strings. Problems are expected as
 * marks inside the returned text, not as exceptions. The table tests build their got/want pairs
 * first and hand the finished list to expectAll, so an exception in one entry would end the test
 * before a single pair is compared. The last test drops exact texts and checks only that random
 * formats do not throw.
 */
#include "util/scribe/printf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A type fmt knows nothing about.
struct opaquePoint {
  int x = 0;
};

// A type with a formatter of its own.
struct namedPoint {
  int x = 0;
  int y = 0;
};

}  // namespace

// The specialization must stand before the first Sprintf call that uses namedPoint, or the general
// formatter would be instantiated instead. Parsing is inherited from the string_view formatter,
// but format writes straight to the output, so a parsed width has no effect here.
template <>
struct fmt::formatter<namedPoint> : fmt::formatter<std::string_view> {
  auto format(const namedPoint& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {})", p.x, p.y);
  }
};

namespace scribe {
namespace {

struct formatCase {
  std::string got;
  std::string want;
};

// Uses EXPECT, not ASSERT, so one mismatch does not hide the later ones; the trace gives the
// zero-based index of the failing pair.
void expectAll(const std::vector<formatCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ", want \"" << cases[i].want << "\"");
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
}

TEST(SprintfTest, VerbsMatchingTheirArguments) {
  const std::string text = "text";
  const std::string_view view = "view";
  // With no terminating zero, the result "abc" is only right if the array's length bounds the
  // read.
  const char unterminated[3] = {'a', 'b', 'c'};
  const char* nullText = nullptr;
  // Width and precision count characters, not bytes: "%.2s" keeps the three bytes of "hé", and "é"
  // at width 5 gets four spaces. A code that is no character, such as -1 for %c, becomes the
  // replacement character EF BF BD.
  expectAll({
      {Sprintf("plain"), "plain"},
      {Sprintf("%d", 42), "42"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d % d", 5, 5), "+5  5"},
      {Sprintf("%x %X %#x %o", 255, 255, 255, 8), "ff FF 0xff 10"},
      {Sprintf("%x", -1), "ffffffff"},
      {Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%lld %zu %hd", 5LL, std::size_t{7}, short{3}), "5 7 3"},
      {Sprintf("%s|%s|%s", text, view, "literal"), "text|view|literal"},
      {Sprintf("%s", unterminated), "abc"},
      {Sprintf("%s", nullText), "(null)"},
      {Sprintf("%.2s|%5s|%-4s|%05s", "héllo", "é", "ab", "ab"), "hé|    é|ab  |000ab"},
      {Sprintf("%.2f%%", 12.5), "12.50%"},
      {Sprintf("%8.3f|%e|%g|%G", 3.14159, 12345.678, 0.5, 1e-10),
       "   3.142|1.234568e+04|0.5|1E-10"},
      {Sprintf("%c%c%c", 'A', 0x4E2D, -1), "A中\xEF\xBF\xBD"},
      {Sprintf("%t %5t", true, false), "true false"},
      {Sprintf("%q %q", "a\"b\n", 'x'), "\"a\\\"b\\n\" 'x'"},
      {Sprintf("%T %T %T %T %T", 1, std::int64_t{1}, 1u, 1.0, text),
       "int int64 uint float64 string"},
      {Sprintf("%p", static_cast<int*>(nullptr)), "0x0"},
      {Sprintf("%s %v", core::Error::New("disk full"), core::Error::New("gone")), "disk full gone"},
      {Sprintf("%v", core::Error()), "<nil>"},
      {Sprintf("%%|%5%|100%%"), "%|%|100%"},
  });
}

TEST(SprintfTest, DefaultTextForm) {
  expectAll({
      {Sprintf("%v %v %v %v %v", 42, 12.5, true, "x", 'c'), "42 12.5 true x c"},
      {Sprintf("%+v %+v", 3, "x"), "+3 x"},
      {Sprintf("%6v|%-6v|%06v", 1.5, 1.5, -1.5), "   1.5|1.5   |-001.5"},
      {Sprintf("%.3v", 3.14159), "3.14"},
      {Sprintf("%v %s", namedPoint{1, 2}, namedPoint{3, 4}), "(1, 2) (3, 4)"},
      {Sprintf("%v", opaquePoint{}), "(anonymous namespace)::opaquePoint"},
      {Sprintf("%v", nlohmann::json{{"a", 1}}), "{\"a\":1}"},
      {Sprintf("%v", nlohmann::json("quoted?")), "quoted?"},
  });
}

TEST(SprintfTest, MismatchesAreMarkedInTheText) {
  // A mark has the form %!verb(type=value). The parser knows no argument indexes, so in "%[1]d"
  // the bracket itself is the verb: it uses up the 5, and "1]d" follows as plain text. A length
  // modifier is left out of the mark, as "%zk" shows.
  expectAll({
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s", 3), "%!s(int=3)"},
      {Sprintf("%f", 3), "%!f(int=3)"},
      {Sprintf("%d", 2.5), "%!d(float64=2.5)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%d", core::Error::New("e")), "%!d(error=e)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%d", 1, 3), "1%!(EXTRA int=3)"},
      {Sprintf("x", 3, "y"), "x%!(EXTRA int=3, string=y)"},
      {Sprintf("%k %n %[1]d", 3, 4, 5), "%!k(int=3) %!n(int=4) %![(int=5)1]d"},
      {Sprintf("%zk", 3), "%!k(int=3)"},
      {Sprintf("%é", 3), "%!é(int=3)"},
  });
}

TEST(SprintfTest, HostileFormats) {
  // A width of one million is still honoured, giving 999,999 spaces and the digit, while the list
  // below has 2,000,000 refused.
  const std::string wide = Sprintf("%1000000d", 1);
  EXPECT_EQ(wide.size(), 1'000'000u);
  EXPECT_EQ(wide.back(), '1');
  // A star takes its argument before the value does, and a negative width aligns left: -3 with 1
  // gives "1  ". A refused width or precision leaves its mark and the value is then printed
  // without it. The string_view is given its length of 4 because a plain literal would end at the
  // embedded zero.
  expectAll({
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("abc%-", 3), "abc%!(NOVERB)%!(EXTRA int=3)"},
      {Sprintf("%l"), "%!(NOVERB)"},
      {Sprintf("%*d|%-*d|%*d", 5, 42, 3, 1, -3, 1), "   42|1  |1  "},
      {Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {Sprintf("%*d"), "%!(BADWIDTH)%!d(MISSING)"},
      {Sprintf("%.*s|%.*s", 2, "abcdef", -1, "abc"), "ab|%!(BADPREC)abc"},
      {Sprintf("%*d", 2'000'000, 7), "%!(BADWIDTH)7"},
      {Sprintf("%999999999d", 1), "%!(BADWIDTH)1"},
      {Sprintf("%99999999999999999999999d", 1), "%!(BADWIDTH)1"},
      {Sprintf("%.999999999f", 1.0), "%!(BADPREC)1.000000"},
      {Sprintf("\xff%d\xfe", 1),
       "\xff"
       "1\xfe"},
      {Sprintf("%\xff", 1), "%!\xff(int=1)"},
      {Sprintf("%\xe4\xb8", 1), "%!\xe4(int=1)\xb8"},
      {Sprintf(std::string_view("a\0%d", 4), 1), std::string("a\0"
                                                             "1",
                                                             3)},
  });
}

// nullptr itself converts to std::string_view, so it must be told apart before
// the string test, or formatting it measures a null pointer.
TEST(SprintfTest, NullptrArgumentIsANullPointer) {
  expectAll({
      {Sprintf("%v|%p|%T", nullptr, nullptr, nullptr), "0x0|0x0|nullptr"},
      {Sprintf("%s", nullptr), "%!s(nullptr=0x0)"},
      {Sprintf("x", nullptr), "x%!(EXTRA nullptr=0x0)"},
  });
}

// Random formats built from the characters that matter to the parser, with
// arguments of every kind: formatting must always give a text.
TEST(SprintfTest, NeverThrowsOnRandomFormats) {
  // The percent sign appears three times to make directives more frequent, and the last two bytes
  // are not valid UTF-8 on their own.
  constexpr std::string_view alphabet = "%%%-+ #0*.123456789dsvqxXcfegtpTlhz!\xff\xe4";
  // The fixed seed repeats the same engine output on each run, so a failure can be reproduced with
  // the same standard library.
  std::mt19937 random(20240305);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(1, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string format;
    for (int i = length(random); i > 0; --i) format += alphabet[pick(random)];
    SCOPED_TRACE(format);
    EXPECT_NO_THROW((void)Sprintf(format, 3, "s", 2.5, true, 'c', -7LL, opaquePoint{}));
    EXPECT_NO_THROW((void)Sprintf(format));
  }
}

}  // namespace
}  // namespace scribe
