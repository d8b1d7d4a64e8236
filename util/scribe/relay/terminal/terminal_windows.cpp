// Windows console detection. kernel32.dll and its two console procedures are
// looked up on first use (function-local statics, so concurrent first uses are
// safe); the version probe runs the command interpreter once per process.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "util/core/file.h"
#include "util/scribe/relay/terminal/no_color.h"
#include "util/scribe/relay/terminal/terminal.h"
#include "util/scribe/relay/terminal/version.h"

namespace terminal {

namespace {

// Owns one kernel object handle (pipe end, process, thread, file).
class KernelHandle {
 public:
  KernelHandle() noexcept = default;
  explicit KernelHandle(HANDLE h) noexcept : h_(h) {}
  KernelHandle(KernelHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  KernelHandle& operator=(KernelHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  KernelHandle(const KernelHandle&) = delete;
  KernelHandle& operator=(const KernelHandle&) = delete;
  ~KernelHandle() { reset(); }

  HANDLE get() const noexcept { return h_; }
  HANDLE* out() noexcept {
    reset();
    return &h_;
  }
  void reset() noexcept {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Owns one loaded library module.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const wchar_t* name) noexcept : module_(::LoadLibraryW(name)) {}
  LoadedLibrary(LoadedLibrary&& other) noexcept : module_(std::exchange(other.module_, nullptr)) {}
  LoadedLibrary& operator=(LoadedLibrary&&) = delete;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }

  // The named procedure. The console procedures exist in every kernel32.dll
  // this program can run against, so a missing one ends the process.
  FARPROC procedure(const char* name) const noexcept {
    FARPROC proc = module_ != nullptr ? ::GetProcAddress(module_, name) : nullptr;
    if (proc == nullptr) {
      std::fprintf(stderr, "kernel32.dll: procedure %s not found (error %lu)\n", name,
                   static_cast<unsigned long>(::GetLastError()));
      std::abort();
    }
    return proc;
  }

 private:
  HMODULE module_ = nullptr;
};

using GetConsoleModeProc = BOOL(WINAPI*)(HANDLE, LPDWORD);
using SetConsoleModeProc = BOOL(WINAPI*)(HANDLE, DWORD);

const LoadedLibrary& kernel32() {
  static const LoadedLibrary library(L"kernel32.dll");
  return library;
}

// Casting through void(*)() is the sanctioned way to convert between unrelated
// function pointer types without -Wcast-function-type.
template <typename Proc>
Proc procedureAs(const char* name) {
  return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(kernel32().procedure(name)));
}

GetConsoleModeProc getConsoleMode() {
  static const GetConsoleModeProc proc = procedureAs<GetConsoleModeProc>("GetConsoleMode");
  return proc;
}

SetConsoleModeProc setConsoleMode() {
  static const SetConsoleModeProc proc = procedureAs<SetConsoleModeProc>("SetConsoleMode");
  return proc;
}

// "op: reason" for the calling thread's last Windows error.
core::Error lastError(std::string_view op) {
  const DWORD code = ::GetLastError();
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string reason =
      length > 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(code);
  if (text != nullptr) ::LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  return core::Errorf("{}: {}", op, reason);
}

// Reads a pipe until the writer closes it. Read failures end the capture;
// whatever arrived is kept.
void readAll(HANDLE pipe, std::string& out) {
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) return;
    out.append(buffer, got);
  }
}

// Runs "cmd ver" with a hidden window, an empty standard input and both output
// streams captured, and parses the banner it prints. The interpreter is taken
// from the system directory, never from the current one.
versionInfo getVersion() {
  wchar_t systemDir[MAX_PATH];
  const UINT dirLength = ::GetSystemDirectoryW(systemDir, MAX_PATH);
  if (dirLength == 0 || dirLength >= MAX_PATH) return {-1, -1, lastError("find cmd")};
  std::wstring program(systemDir, dirLength);
  program += L"\\cmd.exe";

  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;

  KernelHandle outRead, outWrite, errRead, errWrite;
  if (!::CreatePipe(outRead.out(), outWrite.out(), &inheritable, 0) ||
      !::CreatePipe(errRead.out(), errWrite.out(), &inheritable, 0)) {
    return {-1, -1, lastError("run cmd ver")};
  }
  // Only the write ends go to the child.
  if (!::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0) ||
      !::SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0)) {
    return {-1, -1, lastError("run cmd ver")};
  }
  KernelHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (nul.get() == INVALID_HANDLE_VALUE) return {-1, -1, lastError("open NUL")};

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = nul.get();
  startup.hStdOutput = outWrite.get();
  startup.hStdError = errWrite.get();

  std::wstring commandLine = L"cmd ver";  // CreateProcessW may write into it
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &started)) {
    return {-1, -1, lastError("run cmd ver")};
  }
  KernelHandle process(started.hProcess);
  KernelHandle thread(started.hThread);
  // Our copies of the child's ends must go, or the reads never see the end.
  outWrite.reset();
  errWrite.reset();
  nul.reset();

  // Standard error is drained alongside so a chatty child cannot block on a
  // full pipe; its text is not looked at.
  std::string outText, errText;
  std::thread errReader([&errText, pipe = errRead.get()] { readAll(pipe, errText); });
  readAll(outRead.get(), outText);
  errReader.join();

  if (::WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) {
    return {-1, -1, lastError("wait for cmd ver")};
  }
  DWORD exitCode = 0;
  if (!::GetExitCodeProcess(process.get(), &exitCode)) {
    return {-1, -1, lastError("wait for cmd ver")};
  }
  if (exitCode != 0) return {-1, -1, core::Errorf("cmd ver: exit status {}", exitCode)};
  return parseVersion(outText);
}

// Console output-mode flags: processed output (0x1), wrap at end of line
// (0x2) and virtual-terminal (ANSI) processing (0x4).
constexpr DWORD ansiConsoleMode = 0x0001 | 0x0002 | 0x0004;

// ANSI processing exists from Windows 10; colour is trusted from build 10586.
constexpr std::int64_t firstColourBuild = 10586;

// Fails quietly: any failure leaves colour off and prints nothing.
bool consoleProbe() noexcept {
  try {
    const versionInfo version = getVersion();
    if (version.err) return false;
    if (!(version.major >= 10)) return false;  // also false for NaN
    // Standard error and standard output share the console screen buffer; a
    // failure here is ignored and colour still follows the build number.
    (void)setConsoleMode()(::GetStdHandle(STD_ERROR_HANDLE), ansiConsoleMode);
    return version.build >= firstColourBuild;
  } catch (const std::exception&) {
    return false;  // e.g. the reader thread could not start
  }
}

}  // namespace

bool IsTerminal(const core::Writer& w) {
  const auto* file = dynamic_cast<const core::File*>(&w);
  if (file == nullptr || !file->IsOpen()) return false;
  DWORD mode = 0;
  // The call must succeed and leave no error code behind.
  ::SetLastError(ERROR_SUCCESS);
  const BOOL ok = getConsoleMode()(reinterpret_cast<HANDLE>(file->Handle()), &mode);
  return ok != 0 && ::GetLastError() == ERROR_SUCCESS;
}

bool colorsEnabled() {
  // The probe runs even under NO_COLOR, so the console is left in the same
  // mode either way; only the colour is withheld.
  static const bool enabled = consoleProbe() && !noColorRequested(std::getenv("NO_COLOR"));
  return enabled;
}

}  // namespace terminal
