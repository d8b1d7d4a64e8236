// The output's names, whatever the platform: a server's name made a new file
// of our own, and the check that the output is not where the log lines go.
// Opening a name the user gave is the platform's (output_file_posix.cpp,
// output_file_windows.cpp).
#include "cmd/quayc/output/output_file.h"

#include <optional>

#include "cmd/quayc/output/output_name.h"
#include "cmd/quayc/output/resume_state.h"
#include "cmd/quayc/report/safe_text.h"
#include "util/core/file_system.h"

namespace output {

namespace {

// The first of candidate's state file and that file's temporary that is
// there in any form (a dangling link included), as a bare name; nothing
// when both names are free.
std::optional<std::string> existingStateFile(const std::string& prefix,
                                             const std::string& candidate) {
  for (const std::string& name : {StatePath(candidate), StateTempPath(candidate)}) {
    if (!core::Stat(prefix + name, false).Err) return name;
  }
  return std::nullopt;
}

// Whether two identities are of one file. wine names no volume (0) for the
// handles it makes of the host's descriptors, such as the standard streams,
// so there the index alone decides; a volume is never 0 on Linux.
bool sameFile(const core::FileId& a, const core::FileId& b) {
  return a.index == b.index && (a.volume == b.volume || a.volume == 0 || b.volume == 0);
}

bool sameFile(const core::FileId& id, const core::File& file) {
  const auto [other, err] = file.Id();
  return !err && sameFile(id, other);
}

}  // namespace

OpenedOutput CreateServerOutput(std::string_view dir, const std::string& name, int tries) {
  OpenedOutput out;
  out.Name = name;
  if (core::Error refused = CheckOutputName(name)) {
    out.Err = refused;
    return out;
  }
  const std::string prefix = dir == "." ? "" : std::string(dir) + "/";
  const core::OpenMode mode{.access = core::OpenMode::Access::kReadWrite,
                            .create = core::OpenMode::Create::kExclusive,
                            .noFollow = true};
  std::string existing;  // what made name itself unusable
  bool stateFiles = false;
  for (int i = 0; i <= tries; ++i) {
    const std::string candidate = i == 0 ? name : name + "." + std::to_string(i);
    if (auto there = existingStateFile(prefix, candidate)) {
      if (i == 0) existing = *there;
      stateFiles = true;
      continue;
    }
    // The File and its error texts carry the path escaped: a write error
    // later names it the same way.
    const std::string path = prefix + candidate;
    core::OpenResult opened = core::File::Open(path, mode, report::EscapeControls(path));
    out = OpenedOutput{std::move(opened.file), candidate, opened.err, {}};
    // A file, directory or symbolic link of that name is there.
    if (opened.failure != core::OpenFailure::kExists) {
      out.Existing = existing;
      return out;
    }
    if (i == 0) existing = candidate;
  }
  out = OpenedOutput();
  out.Name = name;
  out.Err = core::Errorf("no free name for {}: it and {}.1 to {}.{} all exist{}",
                         report::QuoteRemote(name), report::EscapeControls(name),
                         report::EscapeControls(name), tries,
                         stateFiles ? ", or their state files do" : "");
  return out;
}

core::Error CheckOutputTarget(const std::string& path, std::span<const core::File* const> logFiles,
                              const core::File& console, std::string_view consoleName) {
  core::FileKind kind = core::FileKind::kUnknown;
  core::FileId id;
  if (path == kStdoutName) {
    const core::File& stdoutFile = core::File::Stdout();
    auto [got, err] = stdoutFile.Id();
    if (err) return {};
    kind = stdoutFile.Kind();
    id = got;
  } else {
    const core::StatResult there = core::Stat(path, true);
    if (there.Err) return {};
    kind = there.Info.Kind;
    id = there.Info.Id;
  }
  if (kind != core::FileKind::kRegular && kind != core::FileKind::kPipe &&
      kind != core::FileKind::kSocket) {
    return {};
  }
  if (sameFile(id, console)) {
    return core::Errorf("output {} is {}, where the log lines go", report::QuoteRemote(path),
                        consoleName);
  }
  for (const core::File* file : logFiles) {
    if (sameFile(id, *file)) {
      return core::Errorf("output {} is the log file", report::QuoteRemote(path));
    }
  }
  return {};
}

}  // namespace output
