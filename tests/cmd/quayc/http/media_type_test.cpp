#include "cmd/quayc/http/media_type.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseMediaType, Parses) {
  struct Case {
    const char* text;
    const char* type;
    const char* filename;  // nullptr: no filename parameter
  };
  const Case cases[] = {
      {"attachment", "attachment", nullptr},
      {"Attachment; filename=report.pdf", "attachment", "report.pdf"},
      {"attachment; filename=\"report.pdf\"", "attachment", "report.pdf"},
      {"attachment;filename=\"a b.zip\" ; size=3", "attachment", "a b.zip"},
      {"inline; FILENAME=\"x.txt\"", "inline", "x.txt"},
      {"attachment; filename=\"../../x.txt\"", "attachment", "../../x.txt"},
      // A backslash escapes only special characters, so paths keep theirs.
      {"attachment; filename=\"C:\\dir\\f.txt\"", "attachment", "C:\\dir\\f.txt"},
      {"attachment; filename=\"say \\\"hi\\\".txt\"", "attachment", "say \"hi\".txt"},
      {"attachment; filename=a.txt;", "attachment", "a.txt"},
      // Extended values, and their precedence over the plain parameter.
      {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt", "attachment", "na\xC3\xAFve file.txt"},
      {"attachment; filename=\"plain.txt\"; filename*=utf-8'en'ext.txt", "attachment", "ext.txt"},
      {"attachment; filename*=us-ascii''a%2Fb", "attachment", "a/b"},
      // An unsupported charset drops the extended value, keeping the plain one.
      {"attachment; filename=p.txt; filename*=iso-8859-1''x.txt", "attachment", "p.txt"},
      {"attachment; filename*=UTF-8''bad%zz", "attachment", nullptr},
      // Continuations, encoded or not.
      {"attachment; filename*0=\"part\"; filename*1=\"s.txt\"", "attachment", "parts.txt"},
      {"attachment; filename*0*=UTF-8''a%20; filename*1*=b%21; filename*2=c", "attachment",
       "a b!c"},
      {"attachment; filename*1=\"b\"", "attachment", nullptr},  // no *0: not assembled
      {"form-data; name=\"f\"; filename=\"f.bin\"", "form-data", "f.bin"},
      {"application/octet-stream; filename=x", "application/octet-stream", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto mt = http::ParseMediaType(c.text);
    ASSERT_TRUE(mt.has_value());
    EXPECT_EQ(mt->type, c.type);
    auto it = mt->params.find("filename");
    if (c.filename == nullptr) {
      EXPECT_EQ(it, mt->params.end());
    } else {
      ASSERT_NE(it, mt->params.end());
      EXPECT_EQ(it->second, c.filename);
    }
  }
}

TEST(ParseMediaType, Rejects) {
  for (const char* text : {
           "",
           "   ",
           "attachment; filename=a/b",  // unquoted value with a special
           "attachment; filename",      // no "="
           "attachment; filename=",     // no value
           "attachment; filename=\"unterminated",
           "attachment; filename=\"a\nb\"",       // raw line break in a quoted string
           "attachment; filename=a; filename=b",  // one name, two values
           "attach ment",
           "a/b/c",
           "attachment filename=x",
           "@; filename=x",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(http::ParseMediaType(text).has_value());
  }
}

}  // namespace
