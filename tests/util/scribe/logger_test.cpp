/*
 * Follows log calls from Logf to the output. A call above the threshold is dropped before its
 * arguments are formatted; otherwise columns are split from the arguments, the handlers see the
 * record in the order they were added, and the printer writes the line unless a handler took it.
 * Records come from a pool and are reused, so the fixture's first handler copies what it sees. A
 * fatal call that passes the threshold ends the process, so it is made in a death test.
 */
#include "util/scribe/logger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/util/scribe/relay/recording_writer.h"
#include "util/core/file.h"
#include "util/scribe/relay/terminal.h"

namespace {

// Counts how often fmt formats it: a dropped call must format nothing.
struct countedValue {
  // An atomic cannot be copied, so the value carries a pointer: copies made on the way to fmt all
  // count in the same place.
  std::atomic<int>* formats;
};

}  // namespace

// This stands outside the unnamed namespace because a template can be specialised only in a
// namespace that encloses its own. The base class supplies the parsing of the format
// specification.
template <>
struct fmt::formatter<countedValue> : fmt::formatter<std::string_view> {
  auto format(const countedValue& v, fmt::format_context& ctx) const {
    v.formats->fetch_add(1);
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace scribe {
namespace {

using rapt_test::RecordingWriter;

// What a handler saw of one record (the record itself goes back to the pool).
struct seenRecord {
  // Kept for comparing addresses only: the record behind it may already belong to a later call.
  const Log* address;
  Level level;
  std::string message;
  std::optional<Columns> columns;
  std::vector<Frame> stacktrace;
  bool newLine;
  std::chrono::system_clock::time_point time;
  std::int64_t timestamp;
};

// A logger on a recording writer, without time stamps, whose first handler
// notes every record and lets it through.
class LoggerTest : public testing::Test {
 protected:
  LoggerTest() : logger(New(out)) {
    logger->SetTimeFormat("");
    // Being added first, this handler also sees records that a test's own handlers later take or
    // fail on.
    logger->AddHandler([this](Log& log) {
      seen.push_back({&log, log.Level, log.Message, log.Columns, log.Stacktrace, log.NewLine,
                      log.Time, log.Timestamp});
      return false;
    });
  }

  RecordingWriter out;
  std::unique_ptr<Logger> logger;
  std::vector<seenRecord> seen;
};

TEST_F(LoggerTest, NewLoggerDefaults) {
  const auto fresh = New(out);
  EXPECT_EQ(fresh->Level, 4u);
  EXPECT_EQ(fresh->TimeFormat, "%Y/%m/%d %H:%M");
  EXPECT_TRUE(fresh->NewLine);
  EXPECT_EQ(fresh->StacktraceLimit, 0);
  EXPECT_TRUE(fresh->Prefix.empty());
  EXPECT_TRUE(fresh->LevelOutput.empty());
  EXPECT_TRUE(fresh->LevelFormatter.empty());
  ASSERT_NE(fresh->RegisteredFormatter("json"), nullptr);
  EXPECT_EQ(fresh->RegisteredFormatter("json")->String(), "json");
  EXPECT_EQ(fresh->RegisteredFormatter("xml"), nullptr);
  const relay::Printer& printer = *fresh->Printer;
  EXPECT_TRUE(printer.Name().starts_with("printer_"));
  EXPECT_TRUE(printer.DirectOutput());
  EXPECT_TRUE(printer.IsSync());
  ASSERT_EQ(printer.outputs().size(), 1u);
  // The same address means that the printer uses the caller's writer itself, so the writer has to
  // outlive the logger.
  EXPECT_EQ(&printer.outputs()[0]->writer(), &out);

  const auto console = New();
  EXPECT_EQ(&console->Printer->outputs()[0]->writer(), &core::File::Stdout());
}

TEST_F(LoggerTest, SettersChainAndSetLevelParsesNames) {
  EXPECT_EQ(&logger->SetLevel("Warning"), logger.get());
  EXPECT_EQ(logger->Level, 3u);
  // An unknown name does not keep the old level 3 but sets 0, which drops levels 1 and up.
  EXPECT_EQ(&logger->SetLevel("loud"), logger.get());
  EXPECT_EQ(logger->Level, 0u);
  EXPECT_EQ(&logger->SetTimeFormat("%H"), logger.get());
  EXPECT_EQ(logger->TimeFormat, "%H");
}

TEST_F(LoggerTest, FormatWithoutArgumentsIsTheMessage) {
  // With no arguments the format is not interpreted, so the bare % and the %d stay in the text.
  logger->Logf(4, "100% done, %d left");
  logger->Logf(4, "%d of %s", 3, std::string("ten"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "100% done, %d left");
  EXPECT_EQ(seen[1].message, "3 of ten");
  EXPECT_EQ(out.All(), "[INFO] 100% done, %d left\n[INFO] 3 of ten\n");
}

TEST_F(LoggerTest, ColumnsAreTakenOutAndMerged) {
  const std::map<std::string, nlohmann::json> plainMap{{"p", 1}};
  // Once both Columns are taken out no argument is left, so the %d stays as it is. For the
  // repeated key the later value wins: a is 3, not 1.
  logger->Logf(4, "only %d columns", Columns{{"a", 1}, {"b", 2}}, Columns{{"a", 3}});
  // The Columns between 5 and 6 use up no verb. Being empty, they still leave an empty set of
  // columns on the record, where a call without any leaves nullopt.
  logger->Logf(4, "%d and %d", 5, Columns{}, 6);
  logger->Logf(4, "none %d", 7);
  // Only the type Columns is taken out. A map of the same shape is an ordinary argument, and with
  // no verb to use it the message reports it as extra.
  logger->Logf(4, "plain", plainMap);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].message, "only %d columns");
  EXPECT_EQ(seen[0].columns, (Columns{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(seen[1].message, "5 and 6");
  EXPECT_EQ(seen[1].columns, Columns{});
  EXPECT_EQ(seen[2].columns, std::nullopt);
  EXPECT_TRUE(seen[3].message.starts_with("plain%!(EXTRA std::map<")) << seen[3].message;
  EXPECT_EQ(seen[3].columns, std::nullopt);
}

TEST_F(LoggerTest, ThresholdLetsThroughLevelsNotAboveIt) {
  for (const Level threshold : {0u, 2u, 4u, 6u}) {
    for (Level level = 0; level <= 7; ++level) {
      // Under threshold 0 a fatal call is dropped and the process goes on, so that pair is still
      // tested.
      if (level == 1 && threshold >= 1) continue;  // a fatal record would end the test
      SCOPED_TRACE(testing::Message() << "threshold " << threshold << ", level " << level);
      logger->Level = threshold;
      seen.clear();
      logger->Logf(level, "m");
      // Level 0 passes even at threshold 0, since the rule is level <= threshold; level 7 is above
      // each threshold tried.
      EXPECT_EQ(seen.size(), level <= threshold ? 1u : 0u);
    }
  }
}

TEST_F(LoggerTest, DroppedCallFormatsNothing) {
  std::atomic<int> formats{0};
  // The threshold is 4 by default, so level 5 is dropped.
  logger->Logf(5, "%v", countedValue{&formats});
  EXPECT_EQ(formats.load(), 0);
  EXPECT_TRUE(seen.empty());
  logger->Logf(4, "%v", countedValue{&formats});
  // Exactly one: the message is formatted a single time and that text is then used for both
  // handler and output.
  EXPECT_EQ(formats.load(), 1);
  EXPECT_EQ(out.All(), "[INFO] counted\n");
}

TEST_F(LoggerTest, FatalBelowTheThresholdIsDroppedAndTheProcessGoesOn) {
  // The exit depends on passing the threshold: 1 is above 0, so the call neither prints nor ends
  // the process.
  logger->Level = 0;
  logger->Logf(1, "not fatal here");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(out.All(), "");
}

TEST(LoggerDeathTest, FatalRecordEndsTheProcessAfterItsLine) {
  // The block runs in a child process whose standard error is matched, hence the logger on Stderr.
  // The $ after the line feed makes sure that nothing follows the fatal line.
  EXPECT_EXIT(
      {
        const auto logger = New(core::File::Stderr());
        logger->SetTimeFormat("");
        logger->Logf(1, "disk %s", "gone");
        logger->Logf(2, "never reached");
      },
      testing::ExitedWithCode(1), "\\[FTAL\\] disk gone\n$");
}

TEST_F(LoggerTest, RecordsCarryTimeOnlyWithALayout) {
  logger->Logf(4, "untimed");
  logger->SetTimeFormat("%H");
  const auto before = std::chrono::system_clock::now();
  logger->Logf(4, "timed");
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(seen.size(), 2u);
  // Without a layout the record keeps the default time and a timestamp of 0.
  EXPECT_EQ(seen[0].time, std::chrono::system_clock::time_point());
  EXPECT_EQ(seen[0].timestamp, 0);
  EXPECT_GE(seen[1].time, before);
  EXPECT_LE(seen[1].time, after);
  // The timestamp is the same instant in whole seconds, not a second reading of the clock.
  EXPECT_EQ(seen[1].timestamp, std::chrono::system_clock::to_time_t(seen[1].time));
}

TEST_F(LoggerTest, RecordsCopyTheNewLineFlag) {
  logger->NewLine = false;
  logger->Logf(4, "a");
  logger->Logf(4, "b");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].newLine);
  EXPECT_EQ(out.All(), "[INFO] a[INFO] b");
}

TEST_F(LoggerTest, DebugRecordsCarryTheCallersStack) {
  // The default threshold 4 would drop the debug and trace calls.
  logger->Level = 6;
  // This has to stay directly above the debug call: __LINE__ + 1 is the line the first stack frame
  // must name.
  const int line = __LINE__ + 1;
  logger->Logf(5, "debug");
  logger->Logf(4, "info");
  logger->Logf(6, "trace");
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_FALSE(seen[0].stacktrace.empty());
  EXPECT_EQ(seen[0].stacktrace[0].Function,
            "LoggerTest_DebugRecordsCarryTheCallersStack_Test.TestBody");
  EXPECT_EQ(seen[0].stacktrace[0].Source, fmt::format("{}:{}", __FILE__, line));
  // The stack belongs to level 5 alone; even the more detailed level 6 goes without.
  EXPECT_TRUE(seen[1].stacktrace.empty());
  EXPECT_TRUE(seen[2].stacktrace.empty());
  // The text line shows no stack trace.
  EXPECT_EQ(out.All(), "[DBUG] debug\n[INFO] info\n[TRAC] trace\n");

  // The default limit 0 gave frames above; 1 keeps a single frame and a negative limit keeps none.
  logger->StacktraceLimit = 1;
  logger->Logf(5, "one frame");
  logger->StacktraceLimit = -1;
  logger->Logf(5, "no frames");
  EXPECT_EQ(seen[3].stacktrace.size(), 1u);
  EXPECT_TRUE(seen[4].stacktrace.empty());
}

TEST_F(LoggerTest, HandlerThatTakesTheRecordStopsTheWalk) {
  int laterCalls = 0;
  // Returning true takes the record: later handlers are not called and nothing is printed.
  logger->AddHandler([](Log& log) { return log.Message == "taken"; });
  logger->AddHandler([&laterCalls](Log&) {
    ++laterCalls;
    return false;
  });
  logger->Logf(4, "taken");
  logger->Logf(4, "printed");
  // Just "printed" gets as far as the last handler.
  EXPECT_EQ(laterCalls, 1);
  EXPECT_EQ(out.All(), "[INFO] printed\n");
  // The taken record went back to the pool: the next call reuses it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].address, seen[1].address);
}

TEST_F(LoggerTest, HandlerThatThrowsLosesOnlyItsRecord) {
  logger->AddHandler([](Log& log) -> bool {
    if (log.Message == "bad") throw std::runtime_error("handler failed");
    return false;
  });
  // Logf catches what a handler throws, so a failing handler does not disturb the code that logs.
  EXPECT_NO_THROW(logger->Logf(4, "bad"));
  logger->Logf(4, "good");
  EXPECT_EQ(out.All(), "[INFO] good\n");
  ASSERT_EQ(seen.size(), 2u);
  // The same address shows that the record went back to the pool in spite of the exception.
  EXPECT_EQ(seen[0].address, seen[1].address);
}

// Many threads at once: every line arrives whole, none interleaved with
// another, and records are never shared between calls.
TEST(LoggerConcurrencyTest, LinesNeverInterleave) {
  // A line reaches this writer in several pieces, so whole single writes are not enough: the
  // pieces of one line have to stay together.
  RecordingWriter out;
  relay::outputWriter colourConsole(out, true);
  const auto logger = New(colourConsole);
  constexpr int threads = 8, perThread = 250;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&logger, t] {
        for (int i = 0; i < perThread; ++i) {
          // Levels 2 to 4 pass the default threshold and none is fatal. The tail of 0 to 6 letters
          // varies the length of the lines.
          logger->Logf(static_cast<Level>(2 + i % 3), "worker %d line %d %s", t, i,
                       std::string(static_cast<std::size_t>(i % 7), 'x'));
        }
      });
    }
  }
  const std::regex line(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2} \x1b\\[3[156]m\\[(ERRO|WARN|INFO)\\]\x1b\\[0m "
      "worker ([0-9]+) line ([0-9]+) x*");
  std::istringstream all(out.All());
  std::set<std::pair<int, int>> lines;
  for (std::string text; std::getline(all, text);) {
    std::smatch match;
    // Pieces of two lines mixed together would not match the pattern.
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    lines.emplace(std::stoi(match[2]), std::stoi(match[3]));
  }
  // Each pair of worker and line number counts once, so a lost line, or one record overwritten by
  // another call, leaves fewer than 8 * 250 = 2000.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
}

}  // namespace
}  // namespace scribe
