/*
 * Checks what reaches the outputs when a logger's printer is given a log record. The records are
 * filled in by hand and printed directly, so the threshold, handlers and process exit of Logf play
 * no part. The record's Logger pointer leads to the settings that shape the line: time layout,
 * prefix, line feed, and outputs and formatters by level. A text line arrives as several writes,
 * so the tests compare either the list of writes or the joined text.
 */
#include "util/scribe/log_hijacker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/util/scribe/relay/recording_writer.h"
#include "util/scribe/level.h"
#include "util/scribe/logger.h"
#include "util/scribe/relay/errors.h"
#include "util/scribe/relay/terminal.h"

namespace scribe {
namespace {

using rapt_test::RecordingWriter;
using Writes = std::vector<std::string>;

const std::string esc = "\x1b";

// 2024-03-05 07:08:09.042 local time.
std::chrono::system_clock::time_point fixedTime() {
  std::tm fields{};
  fields.tm_year = 2024 - 1900;
  // Months count from 0, so 2 is March.
  fields.tm_mon = 2;
  fields.tm_mday = 5;
  fields.tm_hour = 7;
  fields.tm_min = 8;
  fields.tm_sec = 9;
  // With -1, mktime finds out itself whether daylight saving time holds, so the hour reads back as
  // 7 in the local zone.
  fields.tm_isdst = -1;
  // std::tm has no field below a second, so the milliseconds are added afterwards; the layout's %L
  // shows them as 042.
  return std::chrono::system_clock::from_time_t(std::mktime(&fields)) +
         std::chrono::milliseconds(42);
}

// A logger whose printer has a colour console (a recording writer flagged as
// taking colour) as its first output and a plain log file as its second.
// Records are made by hand, with a fixed time, and printed directly.
class LogHijackerTest : public testing::Test {
 protected:
  LogHijackerTest() : colourConsole(console, true), logger(New(colourConsole)) {
    logger->Printer->AddOutput(file);
  }

  void print(Level level, std::string message) {
    Log log;
    // Without this pointer the record would have no link to the settings of the logger under test.
    log.Logger = logger.get();
    log.Time = fixedTime();
    log.Level = level;
    log.Message = std::move(message);
    // The logger's own flag decides about the line feed, not this one: with logger->NewLine false
    // the line ends without it even though this is true.
    log.NewLine = true;
    const relay::PrintCount printed = logger->Printer->Println(log);
    // The count is 0 for a log record although its pieces do reach the outputs.
    EXPECT_EQ(printed.n, 0);
    EXPECT_FALSE(printed.err);
  }

  // The order of these members matters: the colour console refers to the recording writer and the
  // logger to both, so the writers are made first and destroyed last.
  RecordingWriter console;
  RecordingWriter file;
  relay::outputWriter colourConsole;
  std::unique_ptr<Logger> logger;
};

TEST_F(LogHijackerTest, LineIsWrittenPieceByPieceWithTheTitleColouredOnlyOnTheConsole) {
  print(4, "hello 100%");
  // The title is the third write of six, which is why other tests look at index 2. The message is
  // written as it is, so its % needs no doubling.
  EXPECT_EQ(console.Writes(), (Writes{"2024/03/05 07:08", " ", esc + "[36m[INFO]" + esc + "[0m",
                                      " ", "hello 100%", "\n"}));
  EXPECT_EQ(file.Writes(), (Writes{"2024/03/05 07:08", " ", "[INFO]", " ", "hello 100%", "\n"}));
}

TEST_F(LogHijackerTest, TimeLayouts) {
  // An empty layout drops the time together with the space after it, so the line starts with the
  // title.
  const struct {
    std::string layout;
    std::string want;
  } cases[] = {
      {"[%m-%d %H:%M:%S.%L]", "[03-05 07:08:09.042] [WARN] m\n"},
      {"%Y/%m/%d %H:%M", "2024/03/05 07:08 [WARN] m\n"},
      {"", "[WARN] m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    RecordingWriter out;
    const auto plain = New(out);
    plain->SetTimeFormat(c.layout);
    Log log;
    log.Logger = plain.get();
    log.Time = fixedTime();
    log.Level = 3;
    log.Message = "m";
    (void)plain->Printer->Println(log);
    EXPECT_EQ(out.All(), c.want);
  }
}

TEST_F(LogHijackerTest, LevelsWithoutATitle) {
  // Level 0 is in the table with an empty title, 7 and 100 are not in it; in each case the title
  // and the space after it are left out.
  for (const Level level : {0u, 7u, 100u}) {
    SCOPED_TRACE(level);
    RecordingWriter out;
    const auto plain = New(out);
    Log log;
    log.Logger = plain.get();
    log.Time = fixedTime();
    log.Level = level;
    log.Message = "m";
    (void)plain->Printer->Println(log);
    EXPECT_EQ(out.Writes(), (Writes{"2024/03/05 07:08", " ", "m", "\n"}));
  }
}

TEST_F(LogHijackerTest, FatalTitleHasARedBackground) {
  // Printing a fatal record directly does not end the process, unlike Logf at level 1.
  print(1, "down");
  EXPECT_EQ(console.Writes()[2], esc + "[41m[FTAL]" + esc + "[0m");
  EXPECT_EQ(file.Writes()[2], "[FTAL]");
}

TEST_F(LogHijackerTest, LineFeedFollowsTheLoggersFlag) {
  logger->NewLine = false;
  print(2, "a");
  print(2, "b");
  EXPECT_EQ(file.All(), "2024/03/05 07:08 [ERRO] a2024/03/05 07:08 [ERRO] b");
}

TEST_F(LogHijackerTest, PrefixIsAFormatWithoutArguments) {
  // The prefix is formatted even with no arguments: %% becomes % and the unmatched %d becomes
  // %!d(MISSING). A literal % in a prefix therefore has to be doubled.
  logger->Prefix = "app 100%% %d: ";
  print(4, "m");
  EXPECT_EQ(file.All(), "2024/03/05 07:08 [INFO] app 100% %!d(MISSING): m\n");
}

TEST_F(LogHijackerTest, SetTextChangesLaterLines) {
  LevelMetadata& error = *LevelTable().at(2);
  // The copy has to be taken before SetText. This fixture does not restore the shared table, so
  // the test puts the title back itself.
  const LevelMetadata saved = error;
  error.SetText("[E!]", 33, {});
  print(2, "m");
  error.SetText(saved.Title, saved.ColorCode, saved.Style);
  print(2, "n");
  EXPECT_EQ(console.Writes()[2], esc + "[33m[E!]" + esc + "[0m");
  // The first line takes writes 0 to 5, so the title of the second is at 6 + 2 = 8.
  EXPECT_EQ(console.Writes()[8], esc + "[31m[ERRO]" + esc + "[0m");
  EXPECT_EQ(file.All(), "2024/03/05 07:08 [E!] m\n2024/03/05 07:08 [ERRO] n\n");
}

TEST_F(LogHijackerTest, LevelOutputReplacesThePrinter) {
  RecordingWriter errors;
  // The map holds just the address, so nothing may be printed at level 2 through this logger once
  // the writer is gone.
  logger->LevelOutput[2] = &errors;
  print(2, "to errors");
  print(4, "to printer");
  EXPECT_EQ(errors.Writes(), (Writes{"2024/03/05 07:08", " ", "[ERRO]", " ", "to errors", "\n"}));
  EXPECT_EQ(file.All(), "2024/03/05 07:08 [INFO] to printer\n");
}

TEST_F(LogHijackerTest, FormatterWritesTheRecordAndAFailingOneFallsBackToTheLine) {
  logger->SetFormatter(logger->RegisteredFormatter("json"));
  print(4, "as json");
  // Level 9 has no name, so the formatter refuses it without writing and the text line is printed
  // instead, without a title.
  print(9, "no level name");
  EXPECT_EQ(file.All(),
            "{\"level\":\"info\",\"message\":\"as json\"}\n"
            "2024/03/05 07:08 no level name\n");
  EXPECT_TRUE(console.All().starts_with("{\"level\":\"info\""));
}

TEST_F(LogHijackerTest, LevelFormatterIsChosenByTheRecordsLevel) {
  RecordingWriter out;
  const auto plain = New(out);
  // Without a layout the records below need no time.
  plain->SetTimeFormat("");
  plain->LevelFormatter[2] = std::make_shared<JSONFormatter>();
  for (const Level level : {2u, 4u}) {
    Log log;
    log.Logger = plain.get();
    log.Level = level;
    log.Message = "m";
    (void)plain->Printer->Println(log);
  }
  EXPECT_EQ(out.All(), "{\"level\":\"error\",\"message\":\"m\"}\n[INFO] m\n");
}

// A value of the printer's own kind: marshals itself.
struct plainValue final : core::Value, relay::Marshaled {
  relay::BytesResult Marshal() const override { return {"plain", core::Error()}; }
};

// A value that is no log record gets no time or title, just its own text and a line feed.
TEST_F(LogHijackerTest, OtherValuesArePassedOn) {
  const relay::PrintCount printed = logger->Printer->Println(plainValue());
  EXPECT_FALSE(printed.err);
  EXPECT_EQ(file.All(), "plain\n");
}

}  // namespace
}  // namespace scribe
