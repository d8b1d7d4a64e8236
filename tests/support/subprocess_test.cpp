/*
 * Runs real shell commands and small programs and checks what the pump thread collected from them:
 * both output streams, exit status, ending signal and time-out. Most cases go through
 * RunSubprocess, which starts, waits and cleans up in one call. The last test keeps a Subprocess
 * open instead, because it has to see output and send a signal before it calls Wait.
 */
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

TEST(Subprocess, CapturesStreamsStatusAndEnvironment) {
  TempDir dir;
  SubprocessResult r = RunSubprocess({
      .Argv = {"/bin/sh", "-c",
               "printf 'out:%s' \"$RAPT_X\"; printf 'err:%s' \"$(pwd)\" >&2; exit 3"},
      .Env = {{"RAPT_X", "1 2"}},
      .WorkDir = dir.Path(),
  });
  EXPECT_TRUE(r.Exited);
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Signal, 0);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Stdout, "out:1 2");
  EXPECT_EQ(r.Stderr, "err:" + dir.Path().string());

  SubprocessResult cleared =
      RunSubprocess({.Argv = {"/usr/bin/env"}, .Env = {{"ONLY", "this"}}, .ClearEnv = true});
  EXPECT_EQ(cleared.Stdout, "ONLY=this\n");
}

// Megabytes both ways at once: a runner that wrote all of stdin before
// reading stdout would deadlock here.
TEST(Subprocess, StreamsLargeStdinAndOutputsWithoutDeadlock) {
  // 4 MiB is far more than a pipe holds by default, so feedStdin keeps stopping at EAGAIN and cat
  // can only go on once the pump has drained its output.
  const std::string input = RandomBytes(4 << 20, 21);
  SubprocessResult r =
      RunSubprocess({.Argv = {"/bin/sh", "-c", "cat; cat /dev/null >&2"}, .Stdin = input});
  EXPECT_EQ(r.ExitCode, 0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
  EXPECT_TRUE(r.Stdout == input);
  EXPECT_EQ(RunSubprocess({.Argv = {"cat"}}).Stdout, "");  // stdin is /dev/null
}

TEST(Subprocess, ReportsSignalsTimeoutsAndStartFailures) {
  // $$ is the shell's own process id, so the child dies of the signal and never reaches an exit
  // status.
  SubprocessResult killed = RunSubprocess({.Argv = {"/bin/sh", "-c", "kill -TERM $$"}});
  EXPECT_FALSE(killed.Exited);
  EXPECT_EQ(killed.Signal, SIGTERM);

  SubprocessResult slow = RunSubprocess({.Argv = {"sleep", "60"}, .Timeout = 50ms});
  EXPECT_TRUE(slow.TimedOut);
  EXPECT_FALSE(slow.Exited);
  EXPECT_EQ(slow.Signal, SIGKILL);

  // A failed exec or chdir in the child comes back as the return code of the spawn call, so the
  // constructor throws before the pump thread exists.
  EXPECT_THROW(Subprocess({.Argv = {"/nonexistent/program"}}), std::system_error);
  EXPECT_THROW(Subprocess({.Argv = {"/bin/true"}, .WorkDir = "/nonexistent/dir"}),
               std::system_error);
}

// The shape of a "kill it mid-download" test: wait for a line, signal, wait.
TEST(Subprocess, SignalsARunningChildAfterItsOutput) {
  // exec puts sleep in the shell's own process, so the SIGKILL below ends it and closes both
  // pipes. As a separate process it would hold them open and delay Wait.
  Subprocess child({.Argv = {"/bin/sh", "-c", "echo ready; echo warn >&2; exec sleep 60"}});
  ASSERT_TRUE(child.WaitForStdout("ready\n", 30s));
  ASSERT_TRUE(child.WaitForOutput([](auto, std::string_view err) { return err == "warn\n"; }, 30s));
  EXPECT_TRUE(child.Running());
  child.Signal(SIGKILL);
  SubprocessResult r = child.Wait(30s);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Signal, SIGKILL);
  EXPECT_EQ(r.Stdout, "ready\n");
  EXPECT_FALSE(child.Running());
  child.Signal(SIGKILL);  // reaped already: must not hit a recycled pid
  // The child has finished, so this returns at once rather than after 30 s.
  EXPECT_FALSE(child.WaitForStdout("never", 30s));
}

}  // namespace
}  // namespace testsupport
