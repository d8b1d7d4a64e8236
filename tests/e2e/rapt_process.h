// Running the built rapt binary in a scratch directory with a controlled
// environment: no proxies, the given extra variables, nothing inherited that
// could change what it does.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace e2e {

inline testsupport::SubprocessOptions RaptOptions(
    const std::filesystem::path& workDir, std::vector<std::string> args,
    std::vector<std::pair<std::string, std::string>> env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  testsupport::SubprocessOptions o;
  // RAPT_UNDER_TEST runs the tests against another build of rapt (an older
  // commit's, to see a new test fail there).
  const char* binary = std::getenv("RAPT_UNDER_TEST");
  o.Argv = {binary != nullptr && *binary != '\0' ? binary : RAPT_BINARY};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.ClearEnv = true;
  o.Env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"no_proxy", "*"}};
  // A sanitizer build of rapt reports under the same options as the tests.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) o.Env.emplace_back(name, value);
  }
  o.Env.insert(o.Env.end(), env.begin(), env.end());
  o.WorkDir = workDir;
  o.Timeout = timeout;
  return o;
}

// Options that run rapt's arguments through bash: script sees rapt as "$0"
// and its arguments as "$@" (e.g. "\"$0\" \"$@\" | head -c 100 >got").
inline testsupport::SubprocessOptions ThroughShell(
    const std::filesystem::path& workDir, const std::string& script, std::vector<std::string> args,
    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  testsupport::SubprocessOptions options = RaptOptions(workDir, std::move(args), {}, timeout);
  std::vector<std::string> argv = {"/bin/bash", "-c", script};
  argv.insert(argv.end(), options.Argv.begin(), options.Argv.end());
  options.Argv = std::move(argv);
  return options;
}

// Runs rapt to its end (or kills it after the timeout).
inline testsupport::SubprocessResult RunRapt(
    const std::filesystem::path& workDir, std::vector<std::string> args,
    std::vector<std::pair<std::string, std::string>> env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return testsupport::RunSubprocess(RaptOptions(workDir, std::move(args), std::move(env), timeout));
}

// The number of ranges rapt plans for -t threads: capped by the processors
// this process may run on.
inline std::size_t RangeCount(int threads) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<std::size_t>(threads > 0 && threads < cpus ? threads : cpus);
}

// Lines of text that contain needle.
inline int CountLines(const std::string& text, std::string_view needle) {
  int n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    if (std::string_view(text).substr(pos, eol - pos).find(needle) != std::string_view::npos) ++n;
    pos = eol + 1;
  }
  return n;
}

}  // namespace e2e
