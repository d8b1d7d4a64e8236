#include "cmd/quayc/output_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NameFromPath, Table) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Trailing slashes are dropped before the last segment is taken. With no segment left the result
  // is "." or "/", both of which CheckOutputName refuses as directories.
  const Case cases[] = {
      {"", "."},          {"/", "/"},
      {"///", "/"},       {"/files/a b.zip", "a b.zip"},
      {"/dir/", "dir"},   {"/a/b/c.iso", "c.iso"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(quayc::NameFromPath(c.path), c.name);
  }
}

// Malformed escapes stay as written instead of failing the whole path. An encoded slash becomes a
// real one, so /a%2Fb turns into two segments, of which NameFromPath would give "b".
TEST(DecodePath, Table) {
  EXPECT_EQ(quayc::DecodePath("/files/a%20b.zip"), "/files/a b.zip");
  EXPECT_EQ(quayc::DecodePath("/%E4%B8%AD.txt"), "/\xE4\xB8\xAD.txt");
  EXPECT_EQ(quayc::DecodePath("/100%"), "/100%");
  EXPECT_EQ(quayc::DecodePath("/a%zzb"), "/a%zzb");
  EXPECT_EQ(quayc::DecodePath("/a%2Fb"), "/a/b");
  // The explicit length 4 is needed because the string holds a NUL, at which construction from a
  // plain literal would stop.
  EXPECT_EQ(quayc::DecodePath("/x%00y"), std::string("/x\0y", 4));
}

TEST(NameFromDisposition, Table) {
  struct Case {
    const char* header;
    const char* name;  // nullptr: the URL's name stays
  };
  // Slash and backslash both separate segments and the last segment is the name, so
  // C:\windows\win.ini gives win.ini. A last segment that is empty, a dot, two dots or holds a NUL
  // yields no name instead of an altered one.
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
    auto got = quayc::NameFromDisposition(c.header);
    if (c.name == nullptr) {
      // The dereference is evaluated when the check fails, which is when there is a value to show.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.name);
    }
  }
}

TEST(CheckOutputName, RefusesDirectoriesAndNul) {
  EXPECT_FALSE(quayc::CheckOutputName("a.bin"));
  EXPECT_FALSE(quayc::CheckOutputName("...hidden"));
  EXPECT_EQ(quayc::CheckOutputName(".").Message(), "output name \".\" names a directory");
  EXPECT_EQ(quayc::CheckOutputName("/").Message(), "output name \"/\" names a directory");
  EXPECT_TRUE(quayc::CheckOutputName(".."));
  EXPECT_TRUE(quayc::CheckOutputName(""));
  EXPECT_EQ(quayc::CheckOutputName(std::string("a\0b", 3)).Message(),
            "output name \"a\\x00b\" holds a NUL byte");
}

}  // namespace
