/*
 * Checks JSON log output by giving hand-built records to a formatter and comparing the exact bytes
 * that reach a recording writer. One helper builds a record with just a level and a message, the
 * other fills in the remaining members, and the tests vary these. A formatter remembers a writer
 * for each level, so a new one is made beside the writers it is checked with. Failures show in the
 * boolean result, and a refused record must leave the writer untouched.
 */
#include "util/scribe/formatter.h"

#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/util/scribe/relay/recording_writer.h"

namespace scribe {
namespace {

using rapt_test::RecordingWriter;

// Timestamp, columns and stack trace keep their defaults, which the output leaves out.
Log record(Level level, std::string message) {
  Log log;
  log.Level = level;
  log.Message = std::move(message);
  return log;
}

// Every member present.
Log fullRecord() {
  Log log = record(4, "a<b>&c \"q\"");
  log.Timestamp = 1700000000;
  // The keys are given out of order (z, a, m and inside k, b), so the sorted output a, m, z and b,
  // k cannot come from insertion order.
  log.Columns = Columns{{"z", 1}, {"a", "x"}, {"m", nlohmann::json{{"k", 2}, {"b", false}}}};
  log.Stacktrace = {{"main", "app.cpp:12"}, {"T.run", "t.cpp:3"}};
  return log;
}

TEST(JSONFormatterTest, CompactRecordInOneWrite) {
  RecordingWriter out;
  JSONFormatter formatter;
  ASSERT_TRUE(formatter.Format(out, fullRecord()));
  // A list of one string demands a single write for the whole record, line feed included.
  EXPECT_EQ(out.Writes(),
            std::vector<std::string>{R"({"timestamp":1700000000,"level":"info",)"
                                     R"("message":"a\u003cb\u003e\u0026c \"q\"",)"
                                     R"("columns":{"a":"x","m":{"b":false,"k":2},"z":1},)"
                                     R"("stacktrace":[{"function":"main","source":"app.cpp:12"},)"
                                     R"({"function":"T.run","source":"t.cpp:3"}]})"
                                     "\n"});
}

TEST(JSONFormatterTest, MembersLeftOutWhenEmpty) {
  RecordingWriter out;
  JSONFormatter formatter;
  // Columns that are present but empty count the same as columns never set.
  Log withEmptyColumns = record(2, "m");
  withEmptyColumns.Columns = Columns{};
  ASSERT_TRUE(formatter.Format(out, record(2, "m")));
  ASSERT_TRUE(formatter.Format(out, withEmptyColumns));
  const std::string want = "{\"level\":\"error\",\"message\":\"m\"}\n";
  EXPECT_EQ(out.Writes(), (std::vector<std::string>{want, want}));
}

TEST(JSONFormatterTest, IndentPutsEveryMemberOnItsOwnLine) {
  // The second indent is not plain white space: the text is repeated as it stands for each depth,
  // so the array element 1 at depth three starts with "\t-\t-\t-".
  for (const std::string indent : {"  ", "\t-"}) {
    SCOPED_TRACE(indent);
    RecordingWriter out;
    JSONFormatter formatter(indent);
    Log log = fullRecord();
    log.Message = "m\tn";
    log.Columns = Columns{{"a", nlohmann::json::array({1})}};
    log.Stacktrace.resize(1);
    ASSERT_TRUE(formatter.Format(out, log));
    const std::string i1 = indent, i2 = indent + indent, i3 = i2 + indent;
    EXPECT_EQ(out.All(), "{\n" +                                    //
                             i1 + "\"timestamp\": 1700000000,\n" +  //
                             i1 + "\"level\": \"info\",\n" +        //
                             i1 + "\"message\": \"m\\tn\",\n" +     //
                             i1 + "\"columns\": {\n" +              //
                             i2 + "\"a\": [\n" +                    //
                             i3 + "1\n" +                           //
                             i2 + "]\n" +                           //
                             i1 + "},\n" +                          //
                             i1 + "\"stacktrace\": [\n" +           //
                             i2 + "{\n" +                           //
                             i3 + "\"function\": \"main\",\n" +     //
                             i3 + "\"source\": \"app.cpp:12\"\n" +  //
                             i2 + "}\n" +                           //
                             i1 + "]\n" +                           //
                             "}\n");
  }
}

TEST(JSONFormatterTest, RecordsWithoutAJSONFormWriteNothing) {
  // Level 9 has no name, and JSON has no number for NaN or infinity. The JSON library would write
  // null for those two, so the formatter has to refuse them itself, also inside a nested list.
  Log unknownLevel = record(9, "m");
  Log notANumber = record(4, "m");
  notANumber.Columns = Columns{{"nan", std::numeric_limits<double>::quiet_NaN()}};
  Log nestedInfinity = record(4, "m");
  nestedInfinity.Columns = Columns{{"list", {1.0, std::numeric_limits<double>::infinity()}}};
  for (const Log* log : {&unknownLevel, &notANumber, &nestedInfinity}) {
    RecordingWriter out;
    JSONFormatter formatter;
    EXPECT_FALSE(formatter.Format(out, *log));
    // Nothing may be written before the refusal, because the logger then prints the record as a
    // text line and half a JSON record would stand in front of it.
    EXPECT_TRUE(out.Writes().empty());
  }
}

TEST(JSONFormatterTest, InvalidUTF8IsReplaced) {
  RecordingWriter out;
  JSONFormatter formatter;
  // The byte FF cannot occur in UTF-8; it becomes U+FFFD, the bytes EF BF BD.
  ASSERT_TRUE(formatter.Format(out, record(4, "a\xff")));
  EXPECT_EQ(out.All(), "{\"level\":\"info\",\"message\":\"a\xEF\xBF\xBD\"}\n");
}

TEST(JSONFormatterTest, WriteErrorIsAFailure) {
  RecordingWriter out;
  out.FailWith(core::Error::New("disk full"));
  JSONFormatter formatter;
  EXPECT_FALSE(formatter.Format(out, record(4, "m")));
}

TEST(JSONFormatterTest, EachLevelStaysOnItsFirstWriter) {
  RecordingWriter first, second;
  JSONFormatter formatter;
  ASSERT_TRUE(formatter.Format(first, record(4, "one")));
  // Level 4 was first written to the first writer, so "two" goes there as well although the second
  // is passed. Level 2 is new and settles on the second, which therefore holds "three" alone.
  ASSERT_TRUE(formatter.Format(second, record(4, "two")));
  ASSERT_TRUE(formatter.Format(second, record(2, "three")));
  EXPECT_EQ(first.Writes().size(), 2u);
  EXPECT_EQ(second.All(), "{\"level\":\"error\",\"message\":\"three\"}\n");
}

TEST(JSONFormatterTest, OptionsAndName) {
  const JSONFormatter formatter("  ");
  EXPECT_EQ(formatter.String(), "json");
  // An option that is no text leaves the indent as it was.
  const auto same = std::dynamic_pointer_cast<JSONFormatter>(formatter.Options({std::any(42)}));
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->Indent, "  ");
  // The later text wins. The second value holds a const char* and not a std::string, so that type
  // has to be accepted too.
  const auto tabbed = std::dynamic_pointer_cast<JSONFormatter>(
      formatter.Options({std::any(std::string(" ")), std::any("\t")}));
  ASSERT_NE(tabbed, nullptr);
  EXPECT_EQ(tabbed->Indent, "\t");
}

TEST(JSONFormatterTest, ConcurrentRecordsComeOutWhole) {
  RecordingWriter out;
  JSONFormatter formatter;
  constexpr int threads = 4, perThread = 200;
  {
    // The inner scope joins the threads before the writes are read.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&formatter, &out, t] {
        for (int i = 0; i < perThread; ++i) {
          // The level stays within 1 to 6, which all have names, so no record is refused. Adding t
          // starts each thread on a different level, so that different levels are first used at
          // the same time.
          Log log = record(static_cast<Level>(1 + (i + t) % 6), "m");
          log.Columns = Columns{{"thread", t}, {"i", i}};
          (void)formatter.Format(out, log);
        }
      });
    }
  }
  const std::vector<std::string> writes = out.Writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(threads * perThread));
  for (const std::string& w : writes) {
    ASSERT_EQ(w.back(), '\n');
    EXPECT_TRUE(nlohmann::json::accept(w)) << w;
  }
}

}  // namespace
}  // namespace scribe
