/*
 * Checks the table of log levels and what goes by it: finding a level from a text, naming it, its
 * JSON form, and changing its title and colour. LevelTable hands out pointers to records shared by
 * the whole process, so a change made through one is seen by whoever reads the table later. The
 * tests that change records therefore run in a fixture that copies them first and puts them back
 * afterwards. The others only read, and rely on finding the table as it starts out.
 */
#include "util/scribe/level.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>

namespace scribe {
namespace {

// ParseLevel has no way to report a text it does not know: it returns 0, the same number as for
// "disable". FindLevel, tested next, tells the two apart.
TEST(LevelTest, ParseLevelIgnoresLetterCaseOnly) {
  struct parseCase {
    std::string_view text;
    Level want;
  };
  const parseCase cases[] = {
      {"fatal", 1},
      {"Error", 2},
      {"warn", 3},
      {"Warning", 3},
      {"INFO", 4},
      {"debug", 5},
      {"TrAcE", 6},
      {"disable", 0},
      {"DISABLED", 0},
      // Full Unicode lower-casing: U+0130 (capital I with dot) lowers to i.
      {"\xC4\xB0NFO", 4},
      {"WARN\xC4\xB0NG", 3},
      // No trimming, no partial matches.
      {"", 0},
      {" info", 0},
      {"info ", 0},
      {"inf", 0},
      {"verbose", 0},
      // Invalid UTF-8 matches nothing and is no crash.
      {"\xFF\xFEinfo", 0},
      {"info\xC3", 0},
      {"\xE2\x82", 0},
      {"\xED\xA0\x80", 0},
  };
  for (const parseCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
    EXPECT_EQ(ParseLevel(c.text), c.want);
  }
}

TEST(LevelTest, FindLevelTellsDisableFromNoLevel) {
  EXPECT_EQ(FindLevel("disable"), Level{0});
  EXPECT_EQ(FindLevel("Disabled"), Level{0});
  EXPECT_EQ(FindLevel("warning"), Level{3});
  // One letter more than the alternative name "warning": the whole text has to match, not just its
  // beginning.
  EXPECT_EQ(FindLevel("warnings"), std::nullopt);
  EXPECT_EQ(FindLevel(""), std::nullopt);
}

TEST(LevelTest, StringAndMarshalJSON) {
  const std::array<std::string, 10> names = {"disable", "fatal", "error", "warn", "info",
                                             "debug",   "trace", "",      "",     ""};
  // Runs to 9, three past trace, to try numbers that have no record in the table.
  for (Level level = 0; level < names.size(); ++level) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    EXPECT_EQ(String(level), names[level]);
    // For such a number MarshalJSON returns an error, whereas String has none to give.
    auto [json, err] = MarshalJSON(level);
    if (names[level].empty()) {
      EXPECT_EQ(json, "");
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "unknown level ");
    } else {
      EXPECT_EQ(json, "\"" + names[level] + "\"");
      EXPECT_FALSE(err);
    }
  }
}

TEST(LevelTest, TableHoldsTheSevenLevels) {
  struct entry {
    Level level;
    std::string name;
    std::vector<std::string> alternatives;
    std::string title;
    int color;
  };
  const entry want[] = {
      {0, "disable", {"disabled"}, "", 0}, {1, "fatal", {}, "[FTAL]", 31},
      {2, "error", {}, "[ERRO]", 31},      {3, "warn", {"warning"}, "[WARN]", 35},
      {4, "info", {}, "[INFO]", 36},       {5, "debug", {}, "[DBUG]", 33},
      {6, "trace", {}, "[TRAC]", 32},
  };
  const auto& table = LevelTable();
  // The sizes have to be compared first: the loop walks the expected levels only and would not
  // notice an extra record.
  ASSERT_EQ(table.size(), std::size(want));
  for (const entry& e : want) {
    SCOPED_TRACE(testing::Message() << "level " << e.level);
    const LevelMetadata* meta = table.at(e.level);
    EXPECT_EQ(meta->Name, e.name);
    EXPECT_EQ(meta->AlternativeNames, e.alternatives);
    EXPECT_EQ(meta->Title, e.title);
    EXPECT_EQ(meta->ColorCode, e.color);
    // Fatal is the one level that starts out with a style option.
    EXPECT_EQ(meta->Style.size(), e.level == 1 ? 1u : 0u);
  }
  // The fatal title's one option turns its red into a red background.
  std::string text = "[FTAL]";
  // A copy, as the option changes the number it is given; the record in the table keeps its 31.
  // ANSI background colours lie 10 above the foreground ones, so red goes from 31 to 41.
  int code = table.at(1)->ColorCode;
  std::string format;
  table.at(1)->Style.at(0)(text, code, format);
  EXPECT_EQ(code, 41);
}

// Restores the records the set-text operations change.
class SetTextTest : public testing::Test {
 protected:
  void SetUp() override {
    // Copies the records themselves; saving the pointers would save nothing, since the tests
    // change what they point to.
    for (const auto& [level, meta] : LevelTable()) saved_.push_back(*meta);
  }
  void TearDown() override {
    // Assigns into the existing records, so pointers to them stay valid. The copies were stored in
    // the table's order and are looked up by level number, which agrees only while the table runs
    // from 0 upwards without gaps.
    for (const auto& [level, meta] : LevelTable()) *meta = saved_.at(level);
  }

 private:
  std::vector<LevelMetadata> saved_;
};

TEST_F(SetTextTest, EachBoundOperationChangesItsOwnRecordOnly) {
  using setText = void (*)(std::string, int, std::vector<relay::RichOption>);
  // Only levels 2 to 6 are listed, so disable and fatal serve as the records that must stay
  // untouched.
  const std::pair<Level, setText> bound[] = {
      {2, SetErrorText}, {3, SetWarnText}, {4, SetInfoText}, {5, SetDebugText}, {6, SetTraceText},
  };
  for (const auto& [target, set] : bound) {
    SCOPED_TRACE(testing::Message() << "level " << target);
    set(fmt::format("<{}>", target), 90 + static_cast<int>(target), {relay::Background});
  }
  // Checked after all five calls, so that a function writing to another level's record is caught
  // even if a later call comes in between. Level 3, for example, must end up with "<3>" and 93.
  for (const auto& [level, meta] : LevelTable()) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    if (level < 2) {
      EXPECT_EQ(meta->Title, level == 0 ? "" : "[FTAL]");
      continue;
    }
    EXPECT_EQ(meta->Title, fmt::format("<{}>", level));
    EXPECT_EQ(meta->ColorCode, 90 + static_cast<int>(level));
    // These records start with no option, so the one counted here came from the call.
    EXPECT_EQ(meta->Style.size(), 1u);
  }
}

TEST_F(SetTextTest, ChangesTheTitleButNotTheName) {
  // Goes through the record itself, as SetText is a member of it; the functions bound above cover
  // only the levels from error on.
  LevelTable().at(1)->SetText("FATAL!", 95, {});
  const LevelMetadata* fatal = LevelTable().at(1);
  EXPECT_EQ(fatal->Title, "FATAL!");
  EXPECT_EQ(fatal->ColorCode, 95);
  EXPECT_TRUE(fatal->Style.empty());  // an empty list clears the background option
  // Parsing, naming and JSON go by Name, so a changed title must not alter what a level is called
  // in settings or output.
  EXPECT_EQ(ParseLevel("fatal"), 1u);
  EXPECT_EQ(String(1), "fatal");
  EXPECT_EQ(MarshalJSON(1).first, "\"fatal\"");
}

}  // namespace
}  // namespace scribe
