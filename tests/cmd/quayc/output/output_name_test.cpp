/*
 * Tests how a download's file name is found and judged, by comparing exact results and exact
 * refusal texts. A URL's path goes through DecodePath and then NameFromPath, while a
 * Content-Disposition header goes through NameFromDisposition. ChooseOutputName weighs the
 * header's name against the URL's under the rules of CheckOutputName, which come in a POSIX and a
 * Windows set. Apart from the bidirectional controls, the tests are tables of rows that share no
 * state, so a row can be added or moved freely.
 */
#include "cmd/quayc/output/output_name.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using output::NameRules;

// Trailing slashes are dropped before the last segment is taken, so "/dir/" gives "dir". A path
// without any segment still gives text: "." for an empty path and "/" for one of slashes alone.
// CheckOutputName later refuses both as naming a directory, so neither becomes a file.
TEST(NameFromPath, Table) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"", "."},          {"/", "/"},
      {"///", "/"},       {"/files/a b.zip", "a b.zip"},
      {"/dir/", "dir"},   {"/a/b/c.iso", "c.iso"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(output::NameFromPath(c.path), c.name);
  }
}

// Decoding cannot fail: it has no error to return, and an escape it cannot read stays in the text
// as it came.
TEST(DecodePath, Table) {
  EXPECT_EQ(output::DecodePath("/files/a%20b.zip"), "/files/a b.zip");
  EXPECT_EQ(output::DecodePath("/%E4%B8%AD.txt"), "/\xE4\xB8\xAD.txt");
  // A percent sign with no two digits after it is an ordinary character.
  EXPECT_EQ(output::DecodePath("/100%"), "/100%");
  EXPECT_EQ(output::DecodePath("/a%zzb"), "/a%zzb");
  // An escaped slash becomes a real one, so the order of the two steps matters: decoded first,
  // "/a%2Fb" is "/a/b", and NameFromPath then takes "b" as the last segment.
  EXPECT_EQ(output::DecodePath("/a%2Fb"), "/a/b");
  // The length is given because a string built from the bare literal would end at the NUL, after
  // "/x". The decoder lets the NUL through; it is CheckOutputName that refuses it, as a control
  // character.
  EXPECT_EQ(output::DecodePath("/x%00y"), std::string("/x\0y", 4));
}

TEST(NameFromDisposition, Table) {
  struct Case {
    const char* header;
    const char* name;  // nullptr: the URL's name stays
  };
  // A header's name is cut to its last segment, and here a backslash separates as a slash does.
  // The "C:" row sends single backslashes: read as quoted-string escapes they would vanish and
  // leave "C:windowswin.ini", so "win.ini" shows they are kept. An extended value is
  // percent-decoded before the cut: "..%2F..%2Fup.txt" becomes "../../up.txt", then "up.txt".
  // Unlike NameFromPath, a trailing slash is not dropped, so "dir/" gives no name at all.
  const Case cases[] = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename=\"../../x.txt\"", "x.txt"},
      {"attachment; filename=\"..\\\\..\\\\evil.exe\"", "evil.exe"},
      {"attachment; filename=\"C:\\windows\\win.ini\"", "win.ini"},
      {"attachment; filename=\"/etc/passwd\"", "passwd"},
      {"attachment; filename*=UTF-8''..%2F..%2Fup.txt", "up.txt"},
      {"attachment; filename=\"dir/\"", nullptr},  // last segment empty
      {"attachment; filename=\"..\"", nullptr},    // names a directory
      {"attachment; filename=\"a/..\"", nullptr},
      {"attachment; filename=\".\"", nullptr},
      {"attachment; filename*=UTF-8''a%00b", nullptr},  // NUL byte
      {"attachment; filename=\"\"", nullptr},
      {"attachment; filename=a/b", nullptr},  // does not parse
      {"attachment", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = output::NameFromDisposition(c.header);
    if (c.name == nullptr) {
      // The streamed value is evaluated only when the expectation fails, which is when there is a
      // name to show; an empty optional is not read.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      // An ASSERT leaves the test at once, so the line below does not read an empty optional. The
      // rows after a failing one are then not run.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.name);
    }
  }
}

// The rows also fix which reason is given when several fit. "." and ".." name a directory before
// they start with a dot, and "/" does so before it holds a slash. A lone 0x9b byte is not valid
// UTF-8 either, yet it is reported as a control character, so that check has to come before the
// one for UTF-8.
TEST(CheckOutputName, ServerNameRules) {
  struct Case {
    // A std::string, not a char pointer as in the tables above, because one name holds a NUL byte
    // and needs its length.
    std::string name;
    const char* refusal;  // nullptr: usable
  };
  const Case cases[] = {
      {"a.bin", nullptr},
      {"report 2024.pdf", nullptr},
      {"\xE4\xB8\xAD\xE6\x96\x87.txt", nullptr},  // UTF-8 is fine
      {"\xC4\x9B.txt", nullptr},                  // U+011B: a 0x9b byte inside UTF-8
      {"\xEF\xBF\xBD.txt", nullptr},              // U+FFFD itself is a character
      // Latin-1: no control character, but no name the log or -json can say.
      {"caf\xE9.txt", "output name \"caf\\xe9.txt\" is not valid UTF-8"},
      {"a\xE4\xB8", "output name \"a\\xe4\\xb8\" is not valid UTF-8"},        // cut short
      {"\xC0\xAF.txt", "output name \"\\xc0\\xaf.txt\" is not valid UTF-8"},  // overlong "/"
      {"\xED\xBF\xBF.txt", "output name \"\\xed\\xbf\\xbf.txt\" is not valid UTF-8"},  // surrogate
      {"\xF4\xA0\xA0\xA0",
       "output name \"\\xf4\\xa0\\xa0\\xa0\" is not valid UTF-8"},  // past U+10FFFF
      {"a\\b", nullptr},
      {"config.json.txt", nullptr},
      {"myconfig.json", nullptr},
      {"a.rapt.bin", nullptr},
      {"a.raptx", nullptr},
      {"a.rapt.tmp.1", nullptr},
      {"rapt", nullptr},
      {"a.rapt", "output name \"a.rapt\" is the name of a state file"},
      {"a.rapt.tmp", "output name \"a.rapt.tmp\" is the name of a state file"},
      {"A.RAPT", "output name \"A.RAPT\" is the name of a state file"},
      {"a.Rapt.TMP", "output name \"a.Rapt.TMP\" is the name of a state file"},
      {"file.bin.rapt", "output name \"file.bin.rapt\" is the name of a state file"},
      {"", "output name \"\" names a directory"},
      {".", "output name \".\" names a directory"},
      {"..", "output name \"..\" names a directory"},
      {"/", "output name \"/\" names a directory"},
      {"a/b", "output name \"a/b\" holds a slash"},
      {".bashrc", "output name \".bashrc\" starts with a dot"},
      {"...hidden", "output name \"...hidden\" starts with a dot"},
      {"config.json", "output name \"config.json\" is the name of the configuration file"},
      {"CONFIG.Json", "output name \"CONFIG.Json\" is the name of the configuration file"},
      {std::string("a\0b", 3), "output name \"a\\x00b\" holds a control character"},
      {"a\x1b[2Jb", "output name \"a\\x1b[2Jb\" holds a control character"},
      {"line\nfeed", "output name \"line\\x0afeed\" holds a control character"},
      {"del\x7f", "output name \"del\\x7f\" holds a control character"},
      {"csi\x9b"
       "1m",
       "output name \"csi\\x9b1m\" holds a control character"},
      {"csi\xC2\x9B"
       "1m",
       "output name \"csi\\u009b1m\" holds a control character"},
      {"tab\tname", "output name \"tab\\x09name\" holds a control character"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the name, so control characters do not reach the test's log raw.
    SCOPED_TRACE(testing::PrintToString(c.name));
    // The common rules are Windows' too.
    for (NameRules rules : {NameRules::kPosix, NameRules::kWindows}) {
      // A backslash is a character on POSIX alone (see WindowsRules).
      if (rules == NameRules::kWindows && c.name == "a\\b") continue;
      core::Error err = output::CheckOutputName(c.name, rules);
      if (c.refusal == nullptr) {
        EXPECT_FALSE(err) << err.Message();
      } else {
        // A name wrongly accepted fails here too, as its empty message cannot equal a refusal.
        EXPECT_EQ(err.Message(), c.refusal);
      }
    }
  }
}

// Windows' own rules: a name it refuses, shortens or reads as a device is
// refused like a control character, under Windows' rules only; POSIX keeps
// such names as ordinary files.
TEST(CheckOutputName, WindowsRules) {
  struct Case {
    std::string name;
    const char* refusal;  // nullptr: usable on Windows too
  };
  // A device's name is looked for in what stands before the first dot, without trailing spaces and
  // in either case: "NUL .txt" gives "NUL" and "aux.tar.gz" gives "aux". COM and LPT count only
  // with one digit from 1 to 9 or a superscript such as U+00B9, so "COM0" and "COM10" pass. A
  // trailing dot or space is refused because Windows drops it: "a.rapt." would be created as
  // "a.rapt", a state file's name that the common rules had not seen.
  const Case cases[] = {
      {"a\\b", "output name \"a\\\\b\" holds \"\\\\\", which Windows refuses in a name"},
      {"c:evil", "output name \"c:evil\" holds \":\", which Windows refuses in a name"},
      {"file.txt:stream",
       "output name \"file.txt:stream\" holds \":\", which Windows refuses in a name"},
      {"what?.txt", "output name \"what?.txt\" holds \"?\", which Windows refuses in a name"},
      {"*.bin", "output name \"*.bin\" holds \"*\", which Windows refuses in a name"},
      {"say \"hi\"",
       "output name \"say \\\"hi\\\"\" holds \"\\\"\", which Windows refuses in a name"},
      {"a<b", "output name \"a<b\" holds \"<\", which Windows refuses in a name"},
      {"a>b", "output name \"a>b\" holds \">\", which Windows refuses in a name"},
      {"a|b", "output name \"a|b\" holds \"|\", which Windows refuses in a name"},
      {"report.", "output name \"report.\" ends in a dot or a space, which Windows drops"},
      {"report. . ", "output name \"report. . \" ends in a dot or a space, which Windows drops"},
      {"a.rapt.", "output name \"a.rapt.\" ends in a dot or a space, which Windows drops"},
      {"config.json ",
       "output name \"config.json \" ends in a dot or a space, which Windows drops"},
      {"CON", "output name \"CON\" is a device's name on Windows"},
      {"CONOUT$", "output name \"CONOUT$\" is a device's name on Windows"},
      {"conin$.txt", "output name \"conin$.txt\" is a device's name on Windows"},
      {"con", "output name \"con\" is a device's name on Windows"},
      {"Prn.txt", "output name \"Prn.txt\" is a device's name on Windows"},
      {"aux.tar.gz", "output name \"aux.tar.gz\" is a device's name on Windows"},
      {"nul.bin", "output name \"nul.bin\" is a device's name on Windows"},
      {"NUL .txt", "output name \"NUL .txt\" is a device's name on Windows"},
      {"COM1", "output name \"COM1\" is a device's name on Windows"},
      {"com9.log", "output name \"com9.log\" is a device's name on Windows"},
      {"LPT5.x", "output name \"LPT5.x\" is a device's name on Windows"},
      {"lpt9", "output name \"lpt9\" is a device's name on Windows"},
      {"COM\xC2\xB9", "output name \"COM\xC2\xB9\" is a device's name on Windows"},
      {"lpt\xC2\xB3.txt", "output name \"lpt\xC2\xB3.txt\" is a device's name on Windows"},
      {"COM0", nullptr},
      {"COM10", nullptr},
      {"LPT", nullptr},
      {"com", nullptr},
      {"console.log", nullptr},
      {"auxiliary.bin", nullptr},
      {"nul_report.txt", nullptr},
      {"my con.txt", nullptr},
      {"CON-1.txt", nullptr},
      {"COM\xC2\xB4", nullptr},
      {"a b.txt", nullptr},
      {"100% done.txt", nullptr},
      {"x.tar.gz", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    core::Error err = output::CheckOutputName(c.name, NameRules::kWindows);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.refusal);
    }
    // Every row has to pass on POSIX, the refused ones included. A name that also breaks a common
    // rule therefore belongs in the table of ServerNameRules, not in this one.
    EXPECT_FALSE(output::CheckOutputName(c.name, NameRules::kPosix))
        << output::CheckOutputName(c.name, NameRules::kPosix).Message();
  }
}

// A bidirectional control makes a name show other than it is ("invoice<RLO>
// fdp.exe" shows as "invoiceexe.pdf"): every one of them is refused, and the
// refusal shows it escaped. Its neighbours in the code charts are text.
TEST(CheckOutputName, BidirectionalControlsAreRefused) {
  // Encodes a character in two or three bytes, which covers U+0080 to U+FFFF and so both lists
  // below. U+061C becomes D8 9C, and U+202E becomes E2 80 AE.
  auto utf8 = [](char32_t rune) {
    std::string out;
    if (rune < 0x800) {
      out += static_cast<char>(0xC0 | (rune >> 6));
    } else {
      out += static_cast<char>(0xE0 | (rune >> 12));
      out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    }
    // The low six bits form the last byte in both lengths.
    out += static_cast<char>(0x80 | (rune & 0x3F));
    return out;
  };
  const char32_t refused[] = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                              0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
  for (char32_t rune : refused) {
    // Names are appended in steps: g++ 12 at -O3 warns of an overlapping
    // copy in a chained operator+ (a false -Wrestrict).
    std::string name = "invoice";
    name += utf8(rune);
    name += "fdp.exe";
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_EQ(output::CheckOutputName(name).Message(),
              fmt::format("output name \"invoice\\u{:04x}fdp.exe\" holds a bidirectional control "
                          "character",
                          static_cast<unsigned>(rune)));
  }
  // Each stands one step outside a refused run, such as U+2029 and U+202F around U+202A to U+202E,
  // so a bound that is off by one fails here.
  const char32_t accepted[] = {0x061B, 0x061D, 0x200D, 0x2010, 0x2029, 0x202F, 0x2065, 0x206A};
  for (char32_t rune : accepted) {
    std::string name = "a";
    name += utf8(rune);
    name += "b.txt";
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_FALSE(output::CheckOutputName(name)) << output::CheckOutputName(name).Message();
  }
}

TEST(ChooseOutputName, HeaderFirstThenTheUrl) {
  struct Case {
    const char* name;
    const char* urlName;
    // No header at all is nullopt, which is not the same as a header that carries no name. Both
    // lead to the URL's name and leave the refused reason empty.
    std::optional<std::string_view> header;
    const char* chosen;   // "" when none
    const char* refused;  // the refused header name's reason, "" when none
    const char* error;    // "" when a name was chosen
  };
  // A refused header name does not end the choice: its reason is kept and the URL's name is tried
  // under the same rules. With ".x" in the header and ".env" from the URL both fail, so no name is
  // chosen and each reason is reported in its own field.
  const Case cases[] = {
      {"header name", "file", "attachment; filename=\"a.zip\"", "a.zip", "", ""},
      {"no header", "file", std::nullopt, "file", "", ""},
      {"header without a name", "file", "inline", "file", "", ""},
      {"dotfile header", "file", "attachment; filename=\".bashrc\"", "file",
       "output name \".bashrc\" starts with a dot", ""},
      {"configuration header", "file", "attachment; filename=\"config.json\"", "file",
       "output name \"config.json\" is the name of the configuration file", ""},
      {"state file header", "file", "attachment; filename=\"file.rapt\"", "file",
       "output name \"file.rapt\" is the name of a state file", ""},
      {"both state files' names", "x.rapt.tmp", "attachment; filename=\"x.rapt\"", "",
       "output name \"x.rapt\" is the name of a state file",
       "output name \"x.rapt.tmp\" is the name of a state file"},
      {"escape and line feed", "file", "attachment; filename*=UTF-8''a%1B%5B2Jb%0Ac", "file",
       "output name \"a\\x1b[2Jb\\x0ac\" holds a control character", ""},
      {"both refused", ".env", "attachment; filename=\".x\"", "",
       "output name \".x\" starts with a dot", "output name \".env\" starts with a dot"},
      {"a header name that is not UTF-8", "file", "attachment; filename*=UTF-8''caf%E9.txt", "file",
       "output name \"caf\\xe9.txt\" is not valid UTF-8", ""},
      {"URL name refused, no header",
       "a\x1b"
       "b",
       std::nullopt, "", "", "output name \"a\\x1bb\" holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules are named, not left to a default, so the rows expect the same on every platform.
    output::NameChoice got = output::ChooseOutputName(c.urlName, c.header, NameRules::kPosix);
    EXPECT_EQ(got.Name, c.chosen);
    EXPECT_EQ(got.Refused, c.refused);
    // An error that is not set has an empty message, so this one comparison covers both success
    // and failure.
    EXPECT_EQ(got.Err.Message(), c.error);
  }
}

// Under Windows' rules a refused header name gives way to the URL's, and a
// URL whose last segment decodes to a backslash ("%5C") names no file in
// another folder: it is refused, and with no header name the run has none.
TEST(ChooseOutputName, WindowsRulesFallBackAsTheOthersDo) {
  struct Case {
    const char* name;
    // A std::string because one row computes its name when the table is built.
    std::string urlName;
    std::optional<std::string_view> header;
    const char* chosen;   // "" when none
    const char* refused;  // the refused header name's reason, "" when none
    const char* error;    // "" when a name was chosen
  };
  // NameFromPath splits at slashes only, so "/dl/startup%5Cevil.exe" decodes to a last segment of
  // "startup\evil.exe", which the Windows rules then refuse whole. In the last row the URL's name
  // is a device, but the header's name is usable, so the URL's raises no error.
  const Case cases[] = {
      {"device header", "file.bin", "attachment; filename=\"aux.txt\"", "file.bin",
       "output name \"aux.txt\" is a device's name on Windows", ""},
      {"stream header", "file.bin", "attachment; filename=\"a:b\"", "file.bin",
       "output name \"a:b\" holds \":\", which Windows refuses in a name", ""},
      {"a backslash from %5C", output::NameFromPath(output::DecodePath("/dl/startup%5Cevil.exe")),
       std::nullopt, "", "",
       "output name \"startup\\\\evil.exe\" holds \"\\\\\", which Windows refuses in a name"},
      {"device URL name", "COM3", std::nullopt, "", "",
       "output name \"COM3\" is a device's name on Windows"},
      {"usable header", "COM3", "attachment; filename=\"data.csv\"", "data.csv", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output::NameChoice got = output::ChooseOutputName(c.urlName, c.header, NameRules::kWindows);
    EXPECT_EQ(got.Name, c.chosen);
    EXPECT_EQ(got.Refused, c.refused);
    EXPECT_EQ(got.Err.Message(), c.error);
  }
}

}  // namespace
