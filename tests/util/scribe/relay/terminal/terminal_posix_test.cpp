/*
 * Checks the console probe against real descriptors. The console end of a pseudo-terminal must be
 * recognised, directly and through its core::Writer base, until it is closed; a pipe, a regular
 * file, a default-constructed File and a writer that is no file must not. Where no pseudo-terminal
 * can be made, that case is skipped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>

#include "tests/support/temp_dir.h"
#include "tests/util/scribe/relay/terminal/pseudo_terminal.h"
#include "util/core/file.h"
#include "util/scribe/relay/terminal/terminal.h"

namespace {

// Reports all bytes as taken and keeps none; its use is to be a core::Writer that is not a
// core::File.
class StringWriter : public core::Writer {
 public:
  core::IoResult Write(std::string_view bytes) override { return {bytes.size(), core::Error()}; }
};

TEST(IsTerminal, PseudoTerminalIsAConsole) {
  rapt_test::PseudoTerminal pty;
  if (auto why = pty.Open(); !why.empty()) GTEST_SKIP() << why;
  EXPECT_TRUE(terminal::IsTerminal(pty.console));
  // Seen through its base class, as printers see their outputs.
  const core::Writer& asWriter = pty.console;
  EXPECT_TRUE(terminal::IsTerminal(asWriter));
  // Close returns an error value, so false means it succeeded.
  ASSERT_FALSE(pty.console.Close());
  EXPECT_FALSE(terminal::IsTerminal(pty.console)) << "a closed file is no console";
}

TEST(IsTerminal, PipesFilesAndOtherWritersAreNot) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
  core::File readEnd(fds[0], "pipe");
  core::File writeEnd(fds[1], "pipe");
  EXPECT_FALSE(terminal::IsTerminal(writeEnd));

  testsupport::TempDir dir("rapt-terminal");
  auto [file, err] = core::File::Open((dir / "file").string(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(terminal::IsTerminal(file));

  StringWriter notAFile;
  EXPECT_FALSE(terminal::IsTerminal(notAFile));
  EXPECT_FALSE(terminal::IsTerminal(core::File()));
}

TEST(ColorsEnabled, PosixTerminalsTakeAnsiAsTheyAre) { EXPECT_TRUE(terminal::colorsEnabled()); }

}  // namespace
