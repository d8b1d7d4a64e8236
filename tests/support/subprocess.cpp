#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "util/core/file.h"

extern char** environ;

namespace testsupport {

namespace {

[[noreturn]] void throwErrno(int errnum, const std::string& what) {
  throw std::system_error(errnum, std::generic_category(), what);
}

// A pipe whose read end is at [0] and write end at [1], both close-on-exec.
std::array<core::File, 2> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "pipe2");
  return {core::File(fds[0], "pipe"), core::File(fds[1], "pipe")};
}

// Only the parent's end is made non-blocking: each end of a pipe is its own
// open file description, so the child's end keeps blocking I/O.
void setNonBlocking(const core::File& f) {
  int flags = ::fcntl(f.Fd(), F_GETFL);
  if (flags < 0 || ::fcntl(f.Fd(), F_SETFL, flags | O_NONBLOCK) != 0) throwErrno(errno, "fcntl");
}

// Owners of the posix_spawn attribute objects, destroyed on every way out.
struct fileActions {
  posix_spawn_file_actions_t actions;
  fileActions() {
    if (int rc = ::posix_spawn_file_actions_init(&actions)) throwErrno(rc, "posix_spawn");
  }
  ~fileActions() { ::posix_spawn_file_actions_destroy(&actions); }
  fileActions(const fileActions&) = delete;
  fileActions& operator=(const fileActions&) = delete;
  void check(int rc) const {
    if (rc != 0) throwErrno(rc, "posix_spawn_file_actions");
  }
};

struct spawnAttr {
  posix_spawnattr_t attr;
  spawnAttr() {
    if (int rc = ::posix_spawnattr_init(&attr)) throwErrno(rc, "posix_spawnattr_init");
  }
  ~spawnAttr() { ::posix_spawnattr_destroy(&attr); }
  spawnAttr(const spawnAttr&) = delete;
  spawnAttr& operator=(const spawnAttr&) = delete;
};

std::vector<std::string> childEnvironment(const SubprocessOptions& options) {
  std::vector<std::string> env;
  if (!options.ClearEnv) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : options.Env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

}  // namespace

struct Subprocess::State {
  pid_t pid = -1;
  // Polled by the pump, signalled by Signal(); closed only after the join.
  core::File pidfd;
  // Made readable once, at destruction, to end the pump's poll.
  core::File wake;

  // Touched only by the pump thread once it runs.
  core::File outPipe;
  core::File errPipe;
  core::File inPipe;
  std::string stdinText;
  std::size_t stdinDone = 0;

  // Guards everything below; cv signals each change of it.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out;
  std::string err;
  bool outClosed = false;
  bool errClosed = false;
  bool reaped = false;
  int status = 0;
  bool timedOut = false;

  std::atomic<bool> stopping{false};
  std::jthread pump;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    if (!pump.joinable()) return;
    stopping.store(true);
    std::uint64_t one = 1;
    // A failed write leaves the pump to end with the child; nothing to do.
    [[maybe_unused]] ssize_t n = ::write(wake.Fd(), &one, sizeof one);
    pump.join();
  }

  bool finished() const { return reaped && outClosed && errClosed; }

  void sendSignal(int sig) {
    std::lock_guard lock(mu);
    if (reaped) return;
    // ESRCH (already exited, not yet reaped) needs no handling.
    ::syscall(SYS_pidfd_send_signal, pidfd.Fd(), sig, nullptr, 0);
  }

  void reap() {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lock(mu);
    reaped = true;
    status = st;
    cv.notify_all();
  }

  // Reads what is available from one pipe; false once it has closed.
  bool drain(core::File& pipe, std::string& sink, bool& closed) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(pipe.Fd(), buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu);
        sink.append(buf, static_cast<std::size_t>(n));
        cv.notify_all();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      // End of stream or a read error: either way nothing more will come.
      pipe.Close();
      std::lock_guard lock(mu);
      closed = true;
      cv.notify_all();
      return false;
    }
  }

  void feedStdin() {
    while (stdinDone < stdinText.size()) {
      ssize_t n = ::write(inPipe.Fd(), stdinText.data() + stdinDone, stdinText.size() - stdinDone);
      if (n >= 0) {
        stdinDone += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      break;  // EPIPE: the child closed its end; the rest is dropped
    }
    inPipe.Close();
  }

  void run() {
    // A child that stops reading its standard input turns our write into
    // SIGPIPE, which goes to the writing thread: blocked here, the write
    // just fails with EPIPE.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    if (inPipe.IsOpen() && stdinText.empty()) inPipe.Close();

    for (;;) {
      bool isReaped;
      {
        std::lock_guard lock(mu);
        if (finished()) return;
        isReaped = reaped;
      }
      if (stopping.load()) {
        if (!isReaped) {
          sendSignal(SIGKILL);
          reap();
        }
        return;
      }
      std::array<pollfd, 5> fds{};
      nfds_t count = 0;
      auto add = [&](const core::File& f, short events) {
        fds[count++] = pollfd{f.Fd(), events, 0};
      };
      add(wake, POLLIN);
      int outAt = -1, errAt = -1, inAt = -1, pidAt = -1;
      if (outPipe.IsOpen()) outAt = static_cast<int>(count), add(outPipe, POLLIN);
      if (errPipe.IsOpen()) errAt = static_cast<int>(count), add(errPipe, POLLIN);
      if (inPipe.IsOpen()) inAt = static_cast<int>(count), add(inPipe, POLLOUT);
      if (!isReaped) pidAt = static_cast<int>(count), add(pidfd, POLLIN);
      if (::poll(fds.data(), count, -1) < 0) {
        if (errno == EINTR) continue;
        // poll itself failing leaves nothing to wait on: kill and reap.
        stopping.store(true);
        continue;
      }
      auto ready = [&](int at) {
        return at >= 0 && fds[static_cast<std::size_t>(at)].revents != 0;
      };
      if (ready(outAt)) drain(outPipe, out, outClosed);
      if (ready(errAt)) drain(errPipe, err, errClosed);
      if (ready(inAt)) feedStdin();
      if (ready(pidAt)) reap();
    }
  }

  SubprocessResult result() const {
    SubprocessResult r;
    r.Stdout = out;
    r.Stderr = err;
    r.TimedOut = timedOut;
    if (reaped && WIFEXITED(status)) {
      r.Exited = true;
      r.ExitCode = WEXITSTATUS(status);
    } else if (reaped && WIFSIGNALED(status)) {
      r.Signal = WTERMSIG(status);
    }
    return r;
  }
};

Subprocess::Subprocess(const SubprocessOptions& options) : state_(std::make_unique<State>()) {
  if (options.Argv.empty()) throw std::invalid_argument("Subprocess: empty argv");
  State& s = *state_;

  auto outPipe = makePipe();
  auto errPipe = makePipe();
  std::array<core::File, 2> inPipe;
  if (options.Stdin) inPipe = makePipe();

  fileActions fa;
  if (options.Stdin) {
    fa.check(::posix_spawn_file_actions_adddup2(&fa.actions, inPipe[0].Fd(), STDIN_FILENO));
  } else {
    fa.check(
        ::posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  }
  fa.check(::posix_spawn_file_actions_adddup2(&fa.actions, outPipe[1].Fd(), STDOUT_FILENO));
  fa.check(::posix_spawn_file_actions_adddup2(&fa.actions, errPipe[1].Fd(), STDERR_FILENO));
  if (!options.WorkDir.empty()) {
    fa.check(::posix_spawn_file_actions_addchdir_np(&fa.actions, options.WorkDir.c_str()));
  }

  // The child starts with no blocked signal and default dispositions, whatever
  // the test process has set for itself.
  spawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  ::posix_spawnattr_setsigmask(&attr.attr, &none);
  ::posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  ::posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : options.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Everything that can fail is made before the spawn, so that a child,
  // once started, is always handed to the pump that reaps it.
  setNonBlocking(outPipe[0]);
  setNonBlocking(errPipe[0]);
  if (options.Stdin) setNonBlocking(inPipe[1]);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) throwErrno(errno, "eventfd");
  s.wake = core::File(wake, "eventfd");

  const std::string& program = options.Argv[0];
  auto spawn = program.find('/') == std::string::npos ? ::posix_spawnp : ::posix_spawn;
  if (int rc = spawn(&s.pid, program.c_str(), &fa.actions, &attr.attr, argv.data(), envp.data())) {
    throwErrno(rc, "spawn " + program);
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::kill(s.pid, SIGKILL);
    s.reap();
    throwErrno(e, "pidfd_open");
  }
  s.pidfd = core::File(pidfd, "pidfd");

  // The child's ends close when this constructor returns, so that end of
  // stream is seen once the child (and whatever inherited them) is gone.
  s.outPipe = std::move(outPipe[0]);
  s.errPipe = std::move(errPipe[0]);
  if (options.Stdin) {
    s.inPipe = std::move(inPipe[1]);
    s.stdinText = *options.Stdin;
  }
  s.pump = std::jthread([&s] { s.run(); });
}

Subprocess::Subprocess(Subprocess&&) noexcept = default;
Subprocess& Subprocess::operator=(Subprocess&&) noexcept = default;
Subprocess::~Subprocess() = default;

pid_t Subprocess::Pid() const noexcept { return state_->pid; }

std::string Subprocess::Stdout() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

std::string Subprocess::Stderr() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

bool Subprocess::WaitForOutput(
    const std::function<bool(std::string_view out, std::string_view err)>& ready,
    std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, timeout, [&] { return ready(s.out, s.err) || s.finished(); }) &&
         ready(s.out, s.err);
}

bool Subprocess::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitForOutput(
      [needle](std::string_view out, std::string_view) {
        return out.find(needle) != std::string_view::npos;
      },
      timeout);
}

bool Subprocess::Running() const {
  std::lock_guard lock(state_->mu);
  return !state_->reaped;
}

void Subprocess::Signal(int sig) { state_->sendSignal(sig); }

SubprocessResult Subprocess::Wait(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, timeout, [&] { return s.finished(); })) {
    if (!s.reaped) {
      s.timedOut = true;
      lock.unlock();
      s.sendSignal(SIGKILL);
      lock.lock();
    }
    // SIGKILL cannot be caught, so the reap follows; a grandchild that still
    // holds the pipes open is given a moment, not forever.
    s.cv.wait(lock, [&] { return s.reaped; });
    s.cv.wait_for(lock, std::chrono::seconds(1), [&] { return s.finished(); });
  }
  return s.result();
}

SubprocessResult RunSubprocess(const SubprocessOptions& options) {
  Subprocess child(options);
  return child.Wait(options.Timeout);
}

}  // namespace testsupport
