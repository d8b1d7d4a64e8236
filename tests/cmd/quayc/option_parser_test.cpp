/*
 * Parses tables of argument lists with an OptionSet whose options are bound to plain variables,
 * then compares those variables, the outcome's status and the exact error text. Rows run against a
 * newly built set and new variables, so nothing parsed in one row can reach the next. Options have
 * to be registered before Parse, and Rest and RestText are asked only after it, since they
 * describe the arguments left where parsing stopped. Usage needs no parse and depends on the
 * registered names, defaults and help texts alone.
 */
#include "cmd/quayc/option_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using quayc::OptionSet;

// The downloader's own option set, bound to fresh variables.
struct Fixture {
  // The set is given the addresses of these members, so a Fixture is built in place and parsed
  // where it stands, and is not copied.
  std::string url, file;
  std::int32_t threads = 0;
  std::int64_t max = 0;
  OptionSet set;
  Fixture() {
    set.Int64(&max, "m", 0, "max download bytes");
    set.String(&file, "o", "/dev/null", "save to filename");
    set.Int64(&max, "s", 0, "download bytes at");
    // threads starts at 0 above, so the 3 expected in rows without -t can come only from this
    // registered default.
    set.Int32(&threads, "t", 3, "download thread number");
    set.String(&url, "u", "", "http[s] link url");
  }
};

TEST(OptionSet, ValuesAndForms) {
  struct Case {
    std::vector<std::string> args;
    std::int32_t threads;
    std::int64_t max;
    std::string url;
  };
  // The prefix picks the base: 0x10 is 16, 0o17 and 017 are both 1*8+7 = 15, 0b101 is 5, and a
  // sign may stand before the prefix. The 32-bit minimum is written as a subtraction because the
  // literal 2147483648 does not fit a 32-bit int.
  const Case cases[] = {
      {{}, 3, 0, ""},
      {{"-t", "8"}, 8, 0, ""},
      {{"-t=8"}, 8, 0, ""},
      {{"--t", "8"}, 8, 0, ""},
      {{"--t=8"}, 8, 0, ""},
      {{"-t", "-4"}, -4, 0, ""},
      {{"-t=+5"}, 5, 0, ""},
      {{"-t", "0x10"}, 16, 0, ""},
      {{"-t", "0X1f"}, 31, 0, ""},
      {{"-t", "0o17"}, 15, 0, ""},
      {{"-t", "017"}, 15, 0, ""},
      {{"-t", "0b101"}, 5, 0, ""},
      {{"-t", "-0x10"}, -16, 0, ""},
      {{"-t", "1_000"}, 1000, 0, ""},
      {{"-t", "0"}, 0, 0, ""},
      {{"-t", "2147483647"}, 2147483647, 0, ""},
      {{"-t", "-2147483648"}, -2147483647 - 1, 0, ""},
      {{"-m", "9223372036854775807"}, 3, INT64_MAX, ""},
      {{"-m", "-9223372036854775808"}, 3, INT64_MIN, ""},
      // -s and -m share one variable: the later one wins.
      {{"-s", "100", "-m", "50"}, 3, 50, ""},
      {{"-m", "50", "-s", "100"}, 3, 100, ""},
      {{"-u", "http://x/y", "-t", "2"}, 2, 0, "http://x/y"},
      {{"-u=a=b"}, 3, 0, "a=b"},
      {{"-u", "-t"}, 3, 0, "-t"},  // a value may start with a dash
      // Parsing stops at the first non-option; "--" is consumed.
      {{"-t", "2", "extra", "-t", "9"}, 2, 0, ""},
      {{"--", "-t", "9"}, 3, 0, ""},
      {{"-", "-t", "9"}, 3, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    OptionSet::Outcome out = f.set.Parse(c.args);
    // A failed parse ends the test here with its error text, since the variables compared below
    // would then say nothing about the row.
    ASSERT_EQ(out.status, OptionSet::Status::kOk) << out.error;
    EXPECT_EQ(f.threads, c.threads);
    EXPECT_EQ(f.max, c.max);
    EXPECT_EQ(f.url, c.url);
  }
}

TEST(OptionSet, RestAfterFirstNonOption) {
  Fixture f;
  ASSERT_EQ(f.set.Parse({"-t", "2", "a", "-b"}).status, OptionSet::Status::kOk);
  // -b is not a registered option, yet the parse succeeds: nothing after "a" is examined, only
  // handed back in order.
  EXPECT_EQ(f.set.Rest(), (std::vector<std::string>{"a", "-b"}));
}

// What follows the first non-option is shown as the parser would have
// read it, and a value of a hidden option never is.
TEST(OptionSet, RestTextHidesTheValuesOfHiddenOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  // In the row with -u, the first -S is the value of -u and is shown, the second is the option
  // itself, the third is its value and is hidden, and "secret" is an ordinary argument again. The
  // switch -json and the undefined -x claim no value, so the -S behind them is still read as an
  // option. A leading "--" is gone from the text, but one after "-" is part of the rest.
  const Case cases[] = {
      {{"-t", "2"}, ""},
      {{"stray"}, "[stray]"},
      {{"stray", "-S", "Bearer x", "-t", "8"}, "[stray] [-S] <hidden> [-t] [8]"},
      {{"stray", "--S=Bearer x", "-S=", "-S"}, "[stray] [--S=<hidden>] [-S=<hidden>] [-S]"},
      // A value is the next argument, whatever it looks like, as in Parse.
      {{"stray", "-u", "-S", "-S", "-S", "secret"}, "[stray] [-u] [-S] [-S] <hidden> [secret]"},
      {{"stray", "-json", "-S", "x"}, "[stray] [-json] [-S] <hidden>"},
      {{"stray", "-x", "-S"}, "[stray] [-x] [-S]"},
      {{"--", "-S", "x", "y"}, "[-S] <hidden> [y]"},
      {{"-", "--", "-S", "x"}, "[-] [--] [-S] <hidden>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    bool json = false;
    f.set.Bool(&json, "json", false, "JSON lines");
    // An empty return accepts the value. In these rows -S stands behind the point where Parse
    // stops, so what matters is its registration as hidden and as taking a value.
    f.set.Func(
        "S", "string", "a secret", [](const std::string&) { return std::string(); },
        OptionSet::Echo::kHidden);
    ASSERT_EQ(f.set.Parse(c.args).status, OptionSet::Status::kOk);
    // Appended rather than joined with +: GCC 12 at -O3 warns of an overlap
    // in "[" + std::string(arg), which cannot happen.
    EXPECT_EQ(f.set.RestText([](std::string_view arg) {
      // The brackets show what passes through this function: a hidden value given as its own
      // argument appears as a bare <hidden>, while the "=" form arrives here whole with the value
      // already replaced, as in [--S=<hidden>].
      std::string shown = "[";
      shown.append(arg).append("]");
      return shown;
    }),
              c.text);
  }
}

TEST(OptionSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Messages name the option with one dash however it was typed, so --verbose=1 is reported as
  // -verbose. Malformed text and a number too large are told apart: 08 is a parse error because
  // the leading 0 selects octal, which has no digit 8, while 2147483648 is well formed but one
  // past the 32-bit maximum. An underscore is accepted only between two digits.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-t"}, "flag needs an argument: -t"},
      {{"-t", "abc"}, "invalid value \"abc\" for flag -t: parse error"},
      {{"-t", ""}, "invalid value \"\" for flag -t: parse error"},
      {{"-t", "08"}, "invalid value \"08\" for flag -t: parse error"},
      {{"-t", "0x"}, "invalid value \"0x\" for flag -t: parse error"},
      {{"-t", "1.5"}, "invalid value \"1.5\" for flag -t: parse error"},
      {{"-t", "_1"}, "invalid value \"_1\" for flag -t: parse error"},
      {{"-t", "1__0"}, "invalid value \"1__0\" for flag -t: parse error"},
      {{"-t", "10_"}, "invalid value \"10_\" for flag -t: parse error"},
      {{"-t", "2147483648"}, "invalid value \"2147483648\" for flag -t: value out of range"},
      {{"-t", "-2147483649"}, "invalid value \"-2147483649\" for flag -t: value out of range"},
      {{"-m", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -m: value out of range"},
      {{"-m", "99999999999999999999999"},
       "invalid value \"99999999999999999999999\" for flag -m: value out of range"},
      {{"---t"}, "bad flag syntax: ---t"},
      {{"-=3"}, "bad flag syntax: -=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    OptionSet::Outcome out = f.set.Parse(c.args);
    EXPECT_EQ(out.status, OptionSet::Status::kError);
    EXPECT_EQ(out.error, c.error);
  }
}

TEST(OptionSet, Help) {
  // The Fixture registers neither h nor help, so these would be undefined options if Parse did not
  // answer them itself with a status of their own.
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(arg);
    Fixture f;
    EXPECT_EQ(f.set.Parse({arg}).status, OptionSet::Status::kHelp);
  }
}

TEST(OptionSet, UsageListing) {
  Fixture f;
  // A default of 0 is left out of the listing, as for -m, while the 3 of -t is printed; a string
  // default is printed in quotes.
  EXPECT_EQ(f.set.Usage("/usr/bin/rapt"),
            "Usage of /usr/bin/rapt:\n"
            "  -m int\n"
            "    \tmax download bytes\n"
            "  -o string\n"
            "    \tsave to filename (default \"/dev/null\")\n"
            "  -s int\n"
            "    \tdownload bytes at\n"
            "  -t int\n"
            "    \tdownload thread number (default 3)\n"
            "  -u string\n"
            "    \thttp[s] link url\n");
}

}  // namespace

// A switch takes no value of its own; an option read by a function sees
// every value given, in order, and its refusal is the error line's reason.
TEST(OptionSet, SwitchesAndOptionsReadByAFunction) {
  struct Case {
    std::vector<std::string> args;
    bool json;
    std::vector<std::string> headers;
    // Defaults for the last two members let a row name only what differs: one that stops after
    // headers expects 3 threads and no error.
    std::int32_t threads = 3;
    const char* error = "";
  };
  // A repeated switch takes its last value, so -json=0 followed by -json=T ends true. A failing
  // parse does not undo what came before it: "a" stays in headers when the second -H is refused.
  // The refusal of -S leaves out the value, because the option is registered as hidden, while the
  // one of -H quotes it.
  const Case cases[] = {
      {{}, false, {}},
      {{"-json"}, true, {}},
      {{"--json", "-t", "2"}, true, {}, 2},
      {{"-json=false"}, false, {}},
      {{"-json=0", "-json=T"}, true, {}},
      {{"-json", "false", "-t", "2"}, true, {}},  // "false" is no option: parsing stops
      {{"-json=yes"}, false, {}, 3, "invalid value \"yes\" for flag -json: parse error"},
      {{"-H", "a", "-H=b", "--H", "c"}, false, {"a", "b", "c"}},
      {{"-H", "a", "-H", "bad"}, false, {"a"}, 3, "invalid value \"bad\" for flag -H: no good"},
      {{"-S", "secret"}, false, {}, 3, "invalid value for flag -S: refused"},
      {{"-H"}, false, {}, 3, "flag needs an argument: -H"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    bool json = false;
    std::vector<std::string> headers;
    f.set.Bool(&json, "json", false, "JSON lines");
    // The returned text is the reason put at the end of the error line, and an empty one means
    // accepted. The refusal returns before push_back, so a refused value is never recorded.
    f.set.Func("H", "string", "a header", [&](const std::string& v) -> std::string {
      if (v == "bad") return "no good";
      headers.push_back(v);
      return "";
    });
    f.set.Func(
        "S", "string", "a secret", [](const std::string&) { return std::string("refused"); },
        OptionSet::Echo::kHidden);
    OptionSet::Outcome out = f.set.Parse(c.args);
    EXPECT_EQ(out.error, c.error);
    // An empty expected error has the terminating zero as its first character, which selects kOk.
    EXPECT_EQ(out.status, *c.error ? OptionSet::Status::kError : OptionSet::Status::kOk);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(f.threads, c.threads);
  }
}

TEST(OptionSet, UsageListsSwitchesWithoutATypeAndFunctionsWithTheirs) {
  // A set of its own instead of the Fixture, so that the listing holds these three options and no
  // others.
  OptionSet set;
  bool on = false, off = true;
  set.Bool(&on, "json", false, "JSON lines");
  set.Bool(&off, "keep", true, "keep it");
  set.Func("limit-rate", "rate", "bytes per second", [](const std::string&) { return ""; });
  EXPECT_EQ(set.Usage("rapt"),
            "Usage of rapt:\n"
            "  -json\n"
            "    \tJSON lines\n"
            "  -keep\n"
            "    \tkeep it (default true)\n"
            "  -limit-rate rate\n"
            "    \tbytes per second\n");
}
