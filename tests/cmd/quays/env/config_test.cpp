/*
 * Runs Load on real files and checks that it gives either a complete config or an error. The
 * fixture writes a case's text into a temporary directory, Load reads it back by path, and
 * expectConfig compares the result through the getters and the server section. Further tests cover
 * paths that are absent, unreadable, endless or empty. The last two tests set fields on a Config
 * directly and need no file.
 */
#include "cmd/quays/env/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/temp_dir.h"

namespace env {
namespace {

namespace fs = std::filesystem;

// Owns a temporary directory for the configuration files.
class ConfigTest : public testing::Test {
 protected:
  // Each call replaces the same config.json, so a path returned earlier then leads to the new
  // content. The stream is a temporary that closes at the end of its statement, which puts the
  // bytes on disk before Load opens the file; binary mode keeps them as given.
  std::string writeFile(std::string_view content) const {
    const fs::path file = dir_ / "config.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file.string();
  }

  // Must stay declared above dir_, which is initialised from it: members are built in order of
  // declaration.
  testsupport::TempDir tmp_{"rapt-config"};
  const fs::path dir_ = tmp_.Path();
};

// The tables fill this by position, so {"info", "", false, "", ""} stands for a config with
// nothing set.
struct wantConfig {
  std::string level;  // as GetLogLevel gives it
  std::string file;
  bool rolling;
  std::string listen;
  std::string publicDir;
};

// A failed ASSERT here returns from this helper only, before the pointer or the optional is
// dereferenced; the calling test goes on with its next case.
void expectConfig(const std::unique_ptr<Config>& config, const wantConfig& want) {
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetLogLevel(), want.level);
  EXPECT_EQ(config->GetLogFile(), want.file);
  EXPECT_EQ(config->IsLogRolling(), want.rolling);
  // The section is expected even when the file has none or sets it to null; its texts are then
  // empty.
  ASSERT_TRUE(config->Server.has_value());
  EXPECT_EQ(config->Server->Listen, want.listen);
  EXPECT_EQ(config->Server->Public, want.publicDir);
}

TEST_F(ConfigTest, DecodesTheFirstValue) {
  struct loadCase {
    std::string_view name;
    std::string_view content;
    wantConfig want;
  };
  // Keys match in any letter case, and the last of several wins: "a", "b", "c" leaves "c". Server
  // sections merge instead, so listen from the first and public from the second both stay, until a
  // null clears them. The bytes C5 BF are the long s, U+017F, which folds to s; that literal is
  // split after \xBF because the e of "erver" would be read as another hex digit.
  const loadCase cases[] = {
      {"empty object", "{}", {"info", "", false, "", ""}},
      {"null", "null", {"info", "", false, "", ""}},
      {"null after blanks", " \n null \n", {"info", "", false, "", ""}},
      {"all fields",
       R"({"logLevel":"debug","logFile":"logs/app.log","logRolling":true,)"
       R"("server":{"listen":":8080","public":"www"}})",
       {"debug", "logs/app.log", true, ":8080", "www"}},
      {"server null", R"({"server":null})", {"info", "", false, "", ""}},
      {"server with listen",
       R"({"server":{"listen":"127.0.0.1:80"}})",
       {"info", "", false, "127.0.0.1:80", ""}},
      {"empty level", R"({"logLevel":""})", {"info", "", false, "", ""}},
      {"unknown level kept", R"({"logLevel":"loud"})", {"loud", "", false, "", ""}},
      {"null leaves defaults",
       R"({"logLevel":null,"logFile":null,"logRolling":null})",
       {"info", "", false, "", ""}},
      {"upper-case key", R"({"LOGFILE":"a.log"})", {"info", "a.log", false, "", ""}},
      {"capitalised keys",
       R"({"LogFile":"b.log","LogRolling":true,"Server":{"Listen":"x"}})",
       {"info", "b.log", true, "x", ""}},
      {"long s folds with s",
       "{\"\xC5\xBF"
       "erver\":{\"li\xC5\xBFten\":\"y\"}}",
       {"info", "", false, "y", ""}},
      {"later key wins",
       R"({"logFile":"a","LOGFILE":"b","logFile":"c"})",
       {"info", "c", false, "", ""}},
      {"later case variant wins", R"({"logFile":"a","LogFile":"b"})", {"info", "b", false, "", ""}},
      {"second server section adds",
       R"({"server":{"listen":"a"},"server":{"public":"b"}})",
       {"info", "", false, "a", "b"}},
      {"server null drops the section",
       R"({"server":{"listen":"a"},"server":null})",
       {"info", "", false, "", ""}},
      {"unknown keys ignored",
       R"({"extra":[1,{"logFile":"no"}],"other":{"logFile":"no"},"logFile":"yes","n":1.5})",
       {"info", "yes", false, "", ""}},
      {"unknown server keys ignored",
       R"({"server":{"port":80,"public":"p"}})",
       {"info", "", false, "", "p"}},
      {"trailing content not examined",
       R"({"logFile":"x"} this is not JSON {)",
       {"info", "x", false, "", ""}},
      {"second value not read", R"({"logFile":"x"}{"logFile":"y"})", {"info", "x", false, "", ""}},
  };
  for (const loadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [config, err] = Load(writeFile(c.content));
    ASSERT_FALSE(err) << err.Message();
    expectConfig(config, c.want);
  }
}

TEST_F(ConfigTest, DecodingFailures) {
  struct failCase {
    std::string_view name;
    std::string_view content;
    std::string_view inMessage;  // a piece of the error text
  };
  // A key is named as the file spells it, hence LOGFILE. In the last row the wrong type comes
  // first, yet the message must hold "parse error", so the text after a mistyped value still has
  // to be parsed.
  const failCase cases[] = {
      {"empty file", "", "end of input"},
      {"blanks only", " \n\t\r\n ", "end of input"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"array at the top", "[]", "array"},
      {"string at the top", R"("info")", "string"},
      {"number at the top", "4", "number"},
      {"quoted boolean", R"({"logRolling":"true"})", "logRolling"},
      {"number for a text", R"({"logLevel":4})", "logLevel"},
      {"object for a text", R"({"LOGFILE":{}})", "LOGFILE"},
      {"text for the server section", R"({"server":"x"})", "server"},
      {"number in the server section", R"({"server":{"listen":80}})", "listen"},
      {"wrong type among good keys", R"({"logFile":"a","logRolling":1,"logLevel":"debug"})",
       "logRolling"},
      {"unfinished object", R"({"logFile":"a")", "end of input"},
      {"syntax error after a wrong type", R"({"logRolling":"x", })", "parse error"},
  };
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [config, err] = Load(writeFile(c.content));
    // One bad value discards the whole config, even where the keys around it are good.
    EXPECT_EQ(config, nullptr);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.inMessage), std::string::npos) << err.Message();
  }
}

// An absent file is no error: the caller gets a usable config with the defaults, not a null
// pointer.
TEST_F(ConfigTest, MissingFileGivesDefaults) {
  auto [config, err] = Load((dir_ / "absent.json").string());
  EXPECT_FALSE(err) << err.Message();
  expectConfig(config, {"info", "", false, "", ""});
}

// Unlike an absent file, a path that exists but fails to read must not pass for defaults.
TEST_F(ConfigTest, UnreadableFileIsADecodingFailure) {
  // A directory opens but cannot be read.
  auto [config, err] = Load(dir_.string());
  EXPECT_EQ(config, nullptr);
  EXPECT_TRUE(err);
}

TEST_F(ConfigTest, SizeLimitIsOneMebibyte) {
  // A valid object padded with blanks to exactly the limit still loads; one
  // byte more is refused before it is decoded.
  const std::string object = R"({"logLevel":"debug"})";
  // The object takes 20 bytes, so 1048556 blanks bring the file to 1048576.
  const std::string atLimit = object + std::string((1 << 20) - object.size(), ' ');
  auto [config, err] = Load(writeFile(atLimit));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(config->GetLogLevel(), "debug");

  // Overwrites the file just loaded, now with 1048577 bytes; the path is kept because the message
  // starts with it.
  const std::string path = writeFile(atLimit + " ");
  auto [none, tooLarge] = Load(path);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(tooLarge.Message(), path + " is larger than 1 MiB, too large for a configuration file");
}

// The device reports a size of 0, so the limit has to hold for the bytes actually read, not for a
// size asked beforehand.
TEST_F(ConfigTest, EndlessFileIsRefusedAfterTheLimit) {
  // A device that never ends would otherwise be read forever.
  auto [config, err] = Load("/dev/zero");
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(err.Message(), "/dev/zero is larger than 1 MiB, too large for a configuration file");
}

TEST_F(ConfigTest, EmptyPathReadsConfigJsonInTheWorkingDirectory) {
  writeFile(R"({"logFile":"here.log"})");
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  auto [config, err] = Load("");
  // The working directory belongs to the whole process, so it is put back before the assertions: a
  // failed ASSERT returns at once and would leave later tests in the temporary directory.
  fs::current_path(previous);
  ASSERT_FALSE(err) << err.Message();
  expectConfig(config, {"info", "here.log", false, "", ""});
}

TEST(UnknownLevelLineTest, SaysANameOfNoLevelAndTheLevels) {
  struct Case {
    std::string level;
    std::string line;  // empty: nothing to say
  };
  const std::string levels = "; the levels are disable, fatal, error, warn, info, debug, trace";
  const Case cases[] = {
      {"", ""},  // not set: the default level
      {"warn", ""},
      {"WARNING", ""},  // an alternative name, in any letter case
      {"disable", ""},  // logging off on purpose
      {"warnings", "logLevel \"warnings\" names no level, so nothing is logged" + levels},
      {" info", "logLevel \" info\" names no level, so nothing is logged" + levels},
      {"in\x1b[2Jfo", "logLevel \"in\\u001b[2Jfo\" names no level, so nothing is logged" + levels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    Config config;
    config.LogLevel = c.level;
    EXPECT_EQ(UnknownLevelLine(config), c.line);
  }
}

// Reads through a scribe::Config reference, as a logger would, with values that all differ from
// the defaults so that a getter ignoring its field shows up.
TEST(ConfigAccessorTest, ServesTheLoggingInterface) {
  Config config;
  config.LogLevel = "trace";
  config.LogFile = "x.log";
  config.LogRolling = true;
  const scribe::Config& logging = config;
  EXPECT_EQ(logging.GetLogLevel(), "trace");
  EXPECT_EQ(logging.GetLogFile(), "x.log");
  EXPECT_TRUE(logging.IsLogRolling());
}

}  // namespace
}  // namespace env
