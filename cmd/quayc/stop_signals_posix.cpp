#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "cmd/quayc/stop_signals.h"

namespace quayc {

namespace {

// The signals handled, in the order they are installed.
constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

// Shared with the handlers, hence namespace-scope lock-free atomics (the only
// objects a handler may touch). Sequentially consistent: a handler's store is
// ordered before its pipe write, so the watcher that reads the byte sees it.
std::atomic<int> caught{0};
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// The self-pipe lives as long as the process: a handler running on another
// thread while the destructor restores the handlers may still write to it,
// so it is never closed. Bytes left in it are harmless, because the watcher
// acts on the atomics, not on the bytes. Both ends are non-blocking for the
// writers' sake; the watcher waits with poll.
struct selfPipe {
  int read = -1;
  int write = -1;
  core::Error err;
};

const selfPipe& thePipe() {
  static const selfPipe pipe = [] {
    selfPipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      p.err = core::SystemError("pipe", "", errno);
      return p;
    }
    p.read = fds[0];
    p.write = fds[1];
    return p;
  }();
  return pipe;
}

void wake() noexcept {
  const int fd = wakeFd.load();
  if (fd < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing else can be done here.
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

extern "C" void onStopSignal(int sig) {
  const int savedErrno = errno;
  int none = 0;
  if (caught.compare_exchange_strong(none, sig)) {
    wake();
  } else if (sig == SIGINT) {
    // The user insists: no saving, no joining. The state file is written
    // only after the data it claims is synced, so it is never ahead of it.
    ::_exit(128 + SIGINT);
  }
  errno = savedErrno;
}

}  // namespace

struct StopSignals::previous {
  // What each of kSignals did before Install.
  std::array<struct sigaction, kSignals.size()> actions{};
  std::array<bool, kSignals.size()> replaced{};
};

core::Error StopSignals::prepare() { return thePipe().err; }

StopSignals::StopSignals(std::stop_source stop)
    : stop_(std::move(stop)), previous_(std::make_unique<previous>()) {
  caught.store(0);
  wakeFd.store(thePipe().write);
  watcher_ = std::jthread([this](std::stop_token own) { watch(std::move(own)); });

  struct sigaction action {};
  action.sa_handler = onStopSignal;
  // SA_RESTART: other threads' plain system calls go on rather than fail
  // with EINTR. The other stop signals wait while a handler runs.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (::sigaction(kSignals[i], nullptr, &previous_->actions[i]) != 0) continue;
    if (previous_->actions[i].sa_handler == SIG_IGN) continue;
    previous_->replaced[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

StopSignals::~StopSignals() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (previous_->replaced[i]) ::sigaction(kSignals[i], &previous_->actions[i], nullptr);
  }
  watcher_.request_stop();
  watcher_.join();
  active_.store(false);
}

int StopSignals::Signal() const noexcept { return caught.load(); }

std::string_view StopSignals::Name() const noexcept {
  switch (caught.load()) {
    case 0: return "";
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

void StopSignals::watch(std::stop_token own) {
  // Our own stop (the destructor) wakes the wait through the same pipe.
  std::stop_callback onOwnStop(own, wake);
  const int fd = thePipe().read;
  while (!own.stop_requested()) {
    if (caught.load() != 0) stop_.request_stop();
    struct pollfd wait {};
    wait.fd = fd;
    wait.events = POLLIN;
    if (::poll(&wait, 1, -1) < 0 && errno != EINTR) {
      // Cannot happen with one valid descriptor; do not spin if it does.
      ::usleep(100000);
    }
    char drained[64];
    while (::read(fd, drained, sizeof drained) > 0) {
    }
  }
}

}  // namespace quayc
