#include "util/scribe/relay/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "tests/support/temp_dir.h"
#include "tests/util/scribe/relay/recording_writer.h"
#include "tests/util/scribe/relay/terminal/pseudo_terminal.h"
#include "util/core/file.h"
#include "util/scribe/relay/nop.h"
#include "util/scribe/relay/printer.h"

namespace {

using rapt_test::RecordingWriter;

// Owns a pipe and an unlinked temporary file, the two usual redirections of
// standard output, and a pseudo-terminal when one can be had.
class Outputs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<int, 2> fds{};
    ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
    pipeRead = core::File(fds[0], "pipe");
    pipeWrite = core::File(fds[1], "pipe");
    auto [f, err] = core::File::Open((dir / "file").string(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_FALSE(err) << err.Message();
    file = std::move(f);
    ptyError = pty.Open();
  }

  testsupport::TempDir dir{"rapt-relay"};
  core::File pipeRead, pipeWrite, file;
  rapt_test::PseudoTerminal pty;
  std::string ptyError;
};

TEST_F(Outputs, SupportColorsPerWriter) {
  RecordingWriter recorder;
  EXPECT_FALSE(relay::SupportColors(nullptr));
  EXPECT_FALSE(relay::SupportColors(&relay::NopOutput()));
  EXPECT_FALSE(relay::SupportColors(&recorder));
  EXPECT_FALSE(relay::SupportColors(&pipeWrite)) << "a pipe is no console";
  EXPECT_FALSE(relay::SupportColors(&file)) << "a regular file is no console";
  if (!ptyError.empty()) GTEST_SKIP() << ptyError;
  EXPECT_TRUE(relay::SupportColors(&pty.console));
}

// NO_COLOR is read once per process, together with the console probe, so
// each case runs in a fresh process: a "threadsafe" death test runs this test
// again in a new copy of the binary and executes only the statement there.
TEST_F(Outputs, NoColorWithholdsColourFromTheConsole) {
  if (!ptyError.empty()) GTEST_SKIP() << ptyError;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* value;
    bool colour;
  } cases[] = {{"1", false}, {"0", false}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("NO_COLOR=") + c.value);
    EXPECT_EXIT(
        {
          ::setenv("NO_COLOR", c.value, 1);
          auto p = relay::NewPrinter("console", &pty.console);
          const bool ok = relay::SupportColors(&pty.console) == c.colour &&
                          p->outputs()[0]->supportColors() == c.colour;
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(Outputs, OutputWriterAnswersItsStoredFlag) {
  RecordingWriter recorder;
  const relay::outputWriter colour(recorder, true), plain(file, false);
  EXPECT_TRUE(relay::SupportColors(&colour)) << "the console is not asked again";
  EXPECT_FALSE(relay::SupportColors(&plain));
  if (!ptyError.empty()) GTEST_SKIP() << ptyError;
  const relay::outputWriter pinnedPlain(pty.console, false);
  EXPECT_FALSE(relay::SupportColors(&pinnedPlain));
}

TEST_F(Outputs, WrapWritersFixesEachFlag) {
  if (!ptyError.empty()) GTEST_SKIP() << ptyError;
  const auto wrapped = relay::wrapWriters({&pipeWrite, &pty.console, &file});
  ASSERT_EQ(wrapped.size(), 3u);
  EXPECT_EQ(&wrapped[0]->writer(), &pipeWrite);
  EXPECT_FALSE(wrapped[0]->supportColors());
  EXPECT_TRUE(wrapped[1]->supportColors());
  EXPECT_FALSE(wrapped[2]->supportColors());
}

TEST_F(Outputs, PrinterColourFlags) {
  if (!ptyError.empty()) GTEST_SKIP() << ptyError;
  auto p = relay::NewPrinter("console", &pty.console);
  EXPECT_TRUE(p->IsTerminal());
  ASSERT_EQ(p->outputs().size(), 1u);
  EXPECT_TRUE(p->outputs()[0]->supportColors());

  // A log file beside the console: the file takes no colour and clears the
  // printer's console flag; the console keeps its colour.
  p->AddOutput(file);
  EXPECT_FALSE(p->IsTerminal());
  ASSERT_EQ(p->outputs().size(), 2u);
  EXPECT_TRUE(p->outputs()[0]->supportColors());
  EXPECT_FALSE(p->outputs()[1]->supportColors());

  // Adding a console later never sets the flag again.
  p->AddOutput(pty.console);
  EXPECT_FALSE(p->IsTerminal());
  EXPECT_TRUE(p->outputs()[2]->supportColors());
}

TEST_F(Outputs, RedirectedPrintersTakeNoColour) {
  for (core::Writer* out :
       {static_cast<core::Writer*>(&pipeWrite), static_cast<core::Writer*>(&file),
        static_cast<core::Writer*>(nullptr)}) {
    auto p = relay::NewPrinter("", out);
    EXPECT_FALSE(p->IsTerminal());
    EXPECT_FALSE(p->outputs()[0]->supportColors());
  }
}

}  // namespace
