// StopSignals on Windows: a console control handler (SetConsoleCtrlHandler).
// The system calls it on a thread of its own for each event; it records the
// first event and sets an event object that the watcher waits on. Ctrl-C,
// Ctrl-Break, a closed console window, a log-off and a shut-down stop the
// run; the last three end the process once the handler returns, so for
// those it waits, within the time the system gives, for the run to end.
#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "cmd/quayc/stop_signals.h"

namespace quayc {

namespace {

// The signal numbers the console events stand for, as the Windows C run
// time numbers them (SIGBREAK is its own) or as POSIX does (SIGHUP, which
// it lacks): the exit status is 128 + the number on both platforms.
constexpr int kInterrupt = 2;   // SIGINT: Ctrl-C
constexpr int kBreak = 21;      // SIGBREAK: Ctrl-Break
constexpr int kHangUp = 1;      // SIGHUP: the console window was closed
constexpr int kTerminate = 15;  // SIGTERM: a log-off or a shut-down

// The system gives a handler of a closed console window 5 s before it ends
// the process (20 s at a shut-down): the run's last save comes first.
constexpr DWORD kLastSaveMillis = 4500;

// The first event handled (its code + 1; 0 for none), shared with the
// handler. Sequentially consistent: the handler's store comes before its
// SetEvent, so the watcher that wakes sees it.
std::atomic<int> caught{0};

// The event objects live as long as the process: a handler running on its
// own thread while the destructor removes it may still set them.
struct events {
  HANDLE wake = nullptr;   // auto-reset: the watcher has something to do
  HANDLE ended = nullptr;  // manual-reset: the run has ended (the destructor)
  DWORD err = 0;
};

const events& theEvents() {
  static const events made = [] {
    events e;
    e.wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    e.ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (e.wake == nullptr || e.ended == nullptr) e.err = ::GetLastError();
    return e;
  }();
  return made;
}

int signalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return kInterrupt;
    case CTRL_BREAK_EVENT: return kBreak;
    case CTRL_CLOSE_EVENT: return kHangUp;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: return kTerminate;
    default: return 0;
  }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  const int sig = signalOf(event);
  if (sig == 0) return FALSE;
  int none = 0;
  if (caught.compare_exchange_strong(none, static_cast<int>(event) + 1)) {
    (void)::SetEvent(theEvents().wake);
  } else if (sig == kInterrupt) {
    // The user insists: no saving, no joining. The state file is written
    // only after the data it claims is synced, so it is never ahead of it.
    (void)::TerminateProcess(::GetCurrentProcess(), 128 + kInterrupt);
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    (void)::WaitForSingleObject(theEvents().ended, kLastSaveMillis);
  }
  return TRUE;
}

}  // namespace

struct StopSignals::previous {
  bool installed = false;  // the handler was added, and is removed at the end
};

core::Error StopSignals::prepare() {
  if (const events& made = theEvents(); made.err != 0) {
    return core::SystemError("make an event", "", static_cast<int>(made.err));
  }
  return core::Error();
}

StopSignals::StopSignals(std::stop_source stop)
    : stop_(std::move(stop)), previous_(std::make_unique<previous>()) {
  caught.store(0);
  (void)::ResetEvent(theEvents().ended);
  watcher_ = std::jthread([this](std::stop_token own) { watch(std::move(own)); });
  // A process started with Ctrl-C ignored (a new process group) is not
  // called for it: it stays ignored, as an ignored SIGINT does on POSIX.
  previous_->installed = ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

StopSignals::~StopSignals() {
  if (previous_->installed) (void)::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  // A handler waiting for a closed window's last save may return now.
  (void)::SetEvent(theEvents().ended);
  watcher_.request_stop();
  watcher_.join();
  active_.store(false);
}

int StopSignals::Signal() const noexcept {
  const int event = caught.load();
  return event == 0 ? 0 : signalOf(static_cast<DWORD>(event - 1));
}

std::string_view StopSignals::Name() const noexcept {
  const int event = caught.load();
  if (event == 0) return "";
  switch (static_cast<DWORD>(event - 1)) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "the console window closing";
    case CTRL_LOGOFF_EVENT: return "logging off";
    default: return "the system shutting down";
  }
}

void StopSignals::watch(std::stop_token own) {
  // Our own stop (the destructor) wakes the wait through the same event.
  std::stop_callback onOwnStop(own, [] { (void)::SetEvent(theEvents().wake); });
  while (!own.stop_requested()) {
    if (caught.load() != 0) stop_.request_stop();
    if (::WaitForSingleObject(theEvents().wake, INFINITE) == WAIT_FAILED) {
      // Cannot happen with a valid event; do not spin if it does.
      ::Sleep(100);
    }
  }
}

}  // namespace quayc
