#include "util/scribe/relay/terminal/version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

using terminal::errUnknownVersion;
using terminal::parseVersion;

TEST(ParseVersion, Banners) {
  struct Case {
    std::string_view text;
    double major;
    std::int64_t build;
  };
  const Case cases[] = {
      {"\r\nMicrosoft Windows [Version 10.0.19045.2364]\r\n", 10, 19045},
      {"Microsoft Windows [Version 6.1.7601]", 6, 7601},
      // No space inside the brackets: the whole bracketed text is split.
      {"[10.0.22621.1]", 10, 22621},
      // Exactly 10 bytes between the brackets is enough.
      {"[Ver 10.0.1]", 10, 1},
      // Only the first space counts; the first "]" ends the bracketed part.
      {"x [Version 10.0.17763] [other]", 10, 17763},
      // A third part that is no number gives build 0 without an error.
      {"[Version 10.0.abcde.1]", 10, 0},
      {"[Version 10.0.19045x.1]", 10, 0},
      {"[Version 10.0..1]", 10, 0},
      {"[Version 10.0.99999999999]", 10, 99999999999},
      {"[Version 10.0.99999999999999999999]", 10, 0},
      {"[Version +10.0.+42]", 10, 42},
      {"[Version 6.3.9600]", 6, 9600},
      {"[Version 1e1.0.20000]", 10, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parseVersion(c.text);
    EXPECT_FALSE(v.err) << v.err.Message();
    EXPECT_DOUBLE_EQ(v.major, c.major);
    EXPECT_EQ(v.build, c.build);
  }
}

// What cmd.exe prints when started without a command, as each Windows
// prints it (its copyright line, and the prompt that follows on some), and
// what wine's own interpreter prints instead, which names no version.
TEST(ParseVersion, RealBanners) {
  struct Case {
    std::string_view system;
    std::string_view text;
    double major;
    std::int64_t build;
  };
  const Case cases[] = {
      {"Windows XP",
       "\r\nMicrosoft Windows XP [Version 5.1.2600]\r\n(C) Copyright 1985-2001 Microsoft Corp.\r\n",
       5, 2600},
      {"Windows 7",
       "Microsoft Windows [Version 6.1.7601]\r\nCopyright (c) 2009 Microsoft Corporation.  All "
       "rights reserved.\r\n\r\nC:\\>",
       6, 7601},
      {"Windows 8.1",
       "Microsoft Windows [Version 6.3.9600]\r\n(c) 2013 Microsoft Corporation. All rights "
       "reserved.\r\n",
       6, 9600},
      {"Windows 10 1507",
       "Microsoft Windows [Version 10.0.10240]\r\n(c) 2015 Microsoft Corporation. All rights "
       "reserved.\r\n",
       10, 10240},
      {"Windows 10 1511",
       "Microsoft Windows [Version 10.0.10586]\r\n(c) 2015 Microsoft Corporation. All rights "
       "reserved.\r\n",
       10, 10586},
      {"Windows 10 22H2",
       "\r\nMicrosoft Windows [Version 10.0.19045.3803]\r\n(c) Microsoft Corporation. All rights "
       "reserved.\r\n\r\n",
       10, 19045},
      {"Windows Server 2019",
       "Microsoft Windows [Version 10.0.17763.5206]\r\n(c) 2018 Microsoft Corporation. All rights "
       "reserved.\r\n",
       10, 17763},
      {"Windows 11 23H2",
       "Microsoft Windows [Version 10.0.22631.2861]\r\n(c) Microsoft Corporation. All rights "
       "reserved.\r\n",
       10, 22631},
      {"Windows 10, German",
       "Microsoft Windows [Version 10.0.19045.3693]\r\n(c) Microsoft Corporation. Alle Rechte "
       "vorbehalten.\r\n",
       10, 19045},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system);
    const auto v = parseVersion(c.text);
    EXPECT_FALSE(v.err) << v.err.Message();
    EXPECT_DOUBLE_EQ(v.major, c.major);
    EXPECT_EQ(v.build, c.build);
  }
  EXPECT_EQ(parseVersion("Microsoft Windows 10.0.18362\r\n\r\nZ:\\tmp>").err, errUnknownVersion())
      << "wine's interpreter";
}

TEST(ParseVersion, UnrecognisedBanners) {
  const std::string_view cases[] = {
      "",
      "Microsoft Windows Version 10.0.19045.2364",   // no brackets
      "Microsoft Windows [Version 10.0.19045.2364",  // no "]"
      "Microsoft Windows Version 10.0.19045.2364]",  // no "["
      "] [Version 10.0.19045.2364]",                 // first "]" before first "["
      "[Ver 10.0]",                                  // 8 bytes bracketed
      "[Version 1]",                                 // 9 bytes bracketed
      "[Version 10.0]",                              // two parts
      "[Version 10]",                                // one part
      "[1234567890]",                                // no dots at all
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    const auto v = parseVersion(text);
    EXPECT_EQ(v.err, errUnknownVersion());
    EXPECT_EQ(v.err.Message(), "can't determine Windows version");
    EXPECT_EQ(v.major, -1);
    EXPECT_EQ(v.build, -1);
  }
}

TEST(ParseVersion, MalformedMajorReturnsTheNumberParseError) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"[Version ten.0.19045]", "parsing \"ten\": invalid syntax"},
      {"[Version .0.19045.1]", "parsing \"\": invalid syntax"},
      {"[Version 10x.0.19045]", "parsing \"10x\": invalid syntax"},
      {"[Version +-1.0.19045]", "parsing \"+-1\": invalid syntax"},
      {"[Version 1e999.0.19045]", "parsing \"1e999\": value out of range"},
      // The space is cut at the first one only, so the major part keeps a word.
      {"[Microsoft Windows 10.0.1]", "parsing \"Windows 10\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parseVersion(c.text);
    ASSERT_TRUE(v.err);
    EXPECT_FALSE(v.err == errUnknownVersion());
    EXPECT_EQ(v.err.Message(), c.message);
    EXPECT_EQ(v.major, -1);
    EXPECT_EQ(v.build, -1);
  }
}

TEST(ParseVersion, UnknownVersionErrorIsOneValue) {
  EXPECT_EQ(parseVersion("").err, parseVersion("no version").err);
}

}  // namespace
