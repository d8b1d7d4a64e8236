// Subprocess: runs a program with standard output and error captured through
// pipes. It owns its child: a pump thread drains both pipes as they fill and
// reaps the child; the destructor kills a child still running and joins.
// All members may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct SubprocessOptions {
  // Argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> Argv{};
  // Variables set in the child, replacing inherited ones of the same name.
  std::vector<std::pair<std::string, std::string>> Env{};
  // Start from an empty environment instead of the parent's (then only Env).
  bool ClearEnv = false;
  // The child's working directory; empty keeps the parent's.
  std::filesystem::path WorkDir{};
  // Written to the child's standard input, which is then closed; without it
  // standard input is /dev/null.
  std::optional<std::string> Stdin{};
  // RunSubprocess kills the child (SIGKILL) once this has passed.
  std::chrono::milliseconds Timeout{60'000};
};

struct SubprocessResult {
  // True when the child exited by itself: ExitCode holds its status.
  bool Exited = false;
  int ExitCode = -1;
  // The signal that ended the child when it did not exit (0 otherwise).
  int Signal = 0;
  // The child outlived its timeout and was killed with SIGKILL.
  bool TimedOut = false;
  std::string Stdout{};
  std::string Stderr{};
};

class Subprocess {
 public:
  // Starts the child; throws std::system_error when it cannot be started
  // (a missing program or working directory included).
  explicit Subprocess(const SubprocessOptions& options);
  // A moved-from Subprocess may only be destroyed or assigned to.
  Subprocess(Subprocess&&) noexcept;
  Subprocess& operator=(Subprocess&&) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Sends SIGKILL to a child still running, reaps it and joins the pump.
  ~Subprocess();

  pid_t Pid() const noexcept;

  // What the child has printed so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until ready(stdout so far, stderr so far) holds, checked each time
  // output arrives. False when the timeout passes or the child has ended
  // without ready ever holding.
  bool WaitForOutput(const std::function<bool(std::string_view out, std::string_view err)>& ready,
                     std::chrono::milliseconds timeout);
  // Waits until standard output contains needle.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout);

  // False once the child has ended and been reaped.
  bool Running() const;

  // Sends sig to the child unless it has already been reaped (the signal
  // goes through a pidfd, so a recycled process id is never hit).
  void Signal(int sig);

  // Waits for the child to end and its pipes to close, killing it with
  // SIGKILL when timeout passes first (TimedOut is then set). May be called
  // again; later calls return the same result.
  SubprocessResult Wait(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Starts the child, feeds Stdin, captures both streams and waits for the end
// within options.Timeout.
SubprocessResult RunSubprocess(const SubprocessOptions& options);

}  // namespace testsupport
