/*
 * Checks how Rich wraps a text in terminal colour sequences and how WriteRich chooses, output by
 * output, between that form and the plain text. Rich picks a template from the code, lets the
 * options change text, code and template in turn, then prints code and text through the template.
 * Recorders stand for the outputs: bare ones count as plain, and those wrapped in an outputWriter
 * with true count as coloured. The last test sends a whole print through a pseudo-terminal.
 */
#include "util/scribe/relay/color.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/util/scribe/relay/recording_writer.h"
#include "tests/util/scribe/relay/terminal/pseudo_terminal.h"
#include "util/scribe/relay/errors.h"
#include "util/scribe/relay/printer.h"

namespace {

using rapt_test::RecordingWriter;
using Writes = std::vector<std::string>;

const std::string esc = "\x1b";

TEST(Rich, ExactSequences) {
  const relay::RichOption background = relay::Background;
  const relay::RichOption emptiesText = [](std::string& text, int&, std::string&) { text.clear(); };
  // An option may replace the whole template; the new one is filled with the code first and the
  // text second, so it needs %d before %s.
  const relay::RichOption bold = [](std::string&, int&, std::string& format) {
    format = "\x1b[1;%dm%s\x1b[0m";
  };
  // Codes 30 to 47 use the short form and the others the "38;5;" form. Options run one after
  // another on the same code, so two backgrounds turn 31 into 41 and then 51.
  const struct {
    const char* name;
    std::string text;
    int code;
    std::vector<relay::RichOption> options;
    std::string want;
  } cases[] = {
      {"basic foreground", "INFO", 32, {}, esc + "[32mINFO" + esc + "[0m"},
      {"lowest basic", "T", 30, {}, esc + "[30mT" + esc + "[0m"},
      {"highest basic", "T", 47, {}, esc + "[47mT" + esc + "[0m"},
      {"below basic", "T", 29, {}, esc + "[38;5;29mT" + esc + "[0m"},
      {"above basic", "T", 48, {}, esc + "[38;5;48mT" + esc + "[0m"},
      {"palette", "WARN", 208, {}, esc + "[38;5;208mWARN" + esc + "[0m"},
      {"background of red", "FATAL", 31, {background}, esc + "[41mFATAL" + esc + "[0m"},
      // The template is chosen before the option runs: 50 stays basic.
      {"background of 40", "T", 40, {background}, esc + "[50mT" + esc + "[0m"},
      {"background of palette", "T", 196, {background}, esc + "[38;5;206mT" + esc + "[0m"},
      // And 25 + 10 = 35 stays in the palette form.
      {"background into basic range", "T", 25, {background}, esc + "[38;5;35mT" + esc + "[0m"},
      {"options in order", "T", 31, {background, background}, esc + "[51mT" + esc + "[0m"},
      {"empty text", "", 31, {background}, ""},
      {"option that empties the text", "gone", 32, {emptiesText}, esc + "[32m" + esc + "[0m"},
      {"option that changes the template", "T", 31, {bold}, esc + "[1;31mT" + esc + "[0m"},
      {"percent in the text is literal", "100%d", 32, {}, esc + "[32m100%d" + esc + "[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay::Rich(c.text, c.code, c.options), c.want);
  }
}

// The option would put "added" into the text, so both the empty result and the count of 0 show
// that Rich returns before running it.
TEST(Rich, EmptyTextRunsNoOption) {
  int runs = 0;
  const relay::RichOption counting = [&runs](std::string& text, int&, std::string&) {
    ++runs;
    text = "added";
  };
  EXPECT_EQ(relay::Rich("", 32, {counting}), "");
  EXPECT_EQ(runs, 0);
}

TEST(Rich, MalformedTemplateGivesPlainText) {
  const relay::RichOption broken = [](std::string&, int&, std::string& format) {
    format = "%d%d%s";  // the text cannot be printed as a number
  };
  // When the template cannot take its arguments, the bare text comes back, so no half-formatted
  // sequence or error mark reaches the output.
  EXPECT_EQ(relay::Rich("T", 31, {broken}), "T");
}

TEST(Background, AddsTenAndLeavesTheRest) {
  std::string text = "t", format = "f";
  int code = 33;
  relay::Background(text, code, format);
  EXPECT_EQ(code, 43);
  EXPECT_EQ(text, "t");
  EXPECT_EQ(format, "f");
}

TEST(WriteRich, PlainWritersGetPlainText) {
  RecordingWriter plain;
  relay::WriteRich(plain, "INFO", 32, {relay::Background});
  relay::WriteRich(plain, "", 32);
  EXPECT_EQ(plain.Writes(), Writes{"INFO"}) << "one write; an empty text writes nothing";

  // The wrapper writes to the same recorder, so the coloured text lands behind the earlier plain
  // "INFO".
  relay::outputWriter colour(plain, true);
  relay::WriteRich(colour, "INFO", 32);
  EXPECT_EQ(plain.Writes().back(), esc + "[32mINFO" + esc + "[0m");
}

// A printer on a colour console with a log file beside it: each output gets
// the title once, coloured on the console and plain in the file, each form
// made once however many outputs take it. The printer's buffer, fan-out and
// mode play no part.
TEST(WriteRich, PrinterWritesEachOutputItsOwnForm) {
  RecordingWriter console, logFile, secondConsole;
  relay::outputWriter colourConsole(console, true), colourSecond(secondConsole, true);
  auto p = relay::NewPrinter("", &colourConsole);  // buffered mode
  p->AddOutput(logFile, colourSecond);

  int optionRuns = 0;
  const relay::RichOption counting = [&optionRuns](std::string&, int&, std::string&) {
    ++optionRuns;
  };
  relay::WriteRich(*p, "ERROR", 31, {counting});

  const std::string coloured = esc + "[31mERROR" + esc + "[0m";
  EXPECT_EQ(console.Writes(), Writes{coloured});
  EXPECT_EQ(logFile.Writes(), Writes{"ERROR"});
  EXPECT_EQ(secondConsole.Writes(), Writes{coloured});
  EXPECT_EQ(optionRuns, 1) << "the coloured form is built once per call";
  std::array<char, 8> buf{};
  // The printer is in buffered mode, yet the title has reached the outputs and the buffer is
  // empty: WriteRich goes round the buffer.
  EXPECT_EQ(p->Read(buf).err, core::ErrEOF) << "nothing went through the buffer";

  relay::WriteRich(*p, "", 31, {counting});
  EXPECT_EQ(console.Writes().size(), 1u);
  EXPECT_EQ(optionRuns, 1);
}

// Options run only while the coloured form is being made, so a count of 0 shows that it was not
// made.
TEST(WriteRich, PrinterWithoutColourOutputsNeverBuildsTheColouredForm) {
  RecordingWriter file;
  auto p = relay::NewPrinter("", &file);
  int optionRuns = 0;
  relay::WriteRich(*p, "WARN", 33,
                   {[&optionRuns](std::string&, int&, std::string&) { ++optionRuns; }});
  EXPECT_EQ(file.Writes(), Writes{"WARN"});
  EXPECT_EQ(optionRuns, 0);
}

TEST(WriteRich, WriteErrorsAreIgnored) {
  RecordingWriter failing, console;
  failing.FailWith(core::Error::New("gone"));
  relay::outputWriter colourConsole(console, true);
  // The failing recorder is the printer's first output, and its error must not keep the title from
  // the console added after it.
  auto p = relay::NewPrinter("", &failing);
  p->AddOutput(colourConsole);
  relay::WriteRich(*p, "INFO", 32);
  EXPECT_EQ(console.Writes(), Writes{esc + "[32mINFO" + esc + "[0m"});
}

// The whole road of a log line as the logging package drives it: direct and
// sync mode, a hijacker that renders through Write and WriteRich and reports
// the value handled.
TEST(WriteRich, LogLineOnARealConsole) {
  rapt_test::PseudoTerminal pty;
  // Open returns the reason for a failure and an empty string on success, so a machine without a
  // pseudo-terminal skips the test.
  if (auto why = pty.Open(); !why.empty()) GTEST_SKIP() << why;
  RecordingWriter logFile;
  auto p = relay::NewPrinter("", &pty.console);
  // Direct output keeps the pieces in order. In buffered mode "12:00 " would wait in the buffer
  // while the title went straight to the outputs.
  p->EnableDirectOutput()
      .Hijack([](relay::Ctx& ctx) {
        relay::Printer& printer = ctx.Printer();
        printer.Write("12:00 ");
        relay::WriteRich(printer, "FATAL", 31, {relay::Background});
        printer.Write(" disk gone\n");
        // ErrHandled makes Println succeed with a count of 0 and add no line feed, which is why
        // the hijacker writes its own.
        ctx.Store("", relay::ErrHandled);
      })
      .SetSync(true);
  p->AddOutput(logFile);

  const auto r = p->Println(core::Value());
  EXPECT_EQ(r.n, 0);
  EXPECT_FALSE(r.err);
  // Background turns 31 into 41 on the terminal; the log file gets the same line without
  // sequences.
  EXPECT_EQ(pty.Written(), "12:00 " + esc + "[41mFATAL" + esc + "[0m disk gone\n");
  EXPECT_EQ(logFile.All(), "12:00 FATAL disk gone\n");
}

}  // namespace
