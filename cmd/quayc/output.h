// Output: the file a run writes and the state file beside it. It opens the
// file once (a name the user gave as it stands, one the server chose as a
// new file), lets the writers take turns at it, reserves storage, cuts off
// what an older version left, and keeps the state file that lets a later
// run continue, saving it only when bytes moved since the last save.
// Opened by the thread that decides the run (see Downloader), written by the
// workers, saved by the pass's saver and the run loop, closed by End.
// Lock order: stateMu_ before the segment table's lock (a save reads the
// table's spans under it); turn_ is never held with another lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quayc/identity.h"
#include "cmd/quayc/resume_state.h"
#include "cmd/quayc/segment_table.h"
#include "util/core/error.h"
#include "util/core/file.h"

namespace quayc {

class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Opens name: as it stands when the user gave it (created when missing,
  // never truncated), as a new file when the server chose it (name.N when
  // name or its state files exist; Name() then says which). Logs the name
  // taken instead of an existing one. Called once, before any write.
  core::Error Open(const std::string& name, bool serverNamed);
  bool IsOpen() const { return file_.IsOpen(); }
  bool ServerNamed() const { return serverNamed_; }
  // The path opened.
  const std::string& Name() const { return name_; }

  // Writes bytes at offset at, in the writers' turn (one writer at a time),
  // after reserving storage for [at, reserveTo) when reserveTo is above at.
  // A file system locks the file for each write, and a writer that finds it
  // locked spins in the kernel for as long as the other's copy lasts; one
  // waiting for its turn sleeps, leaving the core to the other connections.
  // Thread-safe.
  core::Error Write(std::string_view bytes, std::int64_t at, std::int64_t reserveTo = 0);

  // Fails at once, with the error a write would give, when the file system
  // cannot take length bytes and the state file beside them.
  core::Error CheckRoom(std::optional<std::int64_t> length) const;
  // Cuts off whatever lies past end: bytes an older version left.
  void CutAbove(std::int64_t end);

  // The state file beside a regular output whose length is declared. Load
  // reads what an earlier run saved for this url, version and cap (see
  // ResumeState::Load); KeepState keeps the state of this version from now
  // on. For other outputs (not a regular file, no declared length) nothing
  // is loaded or kept: nothing ties such bytes to the file.
  LoadedState LoadState(const std::string& url, std::int64_t declared, std::int64_t cap,
                        const Identity& id) const;
  void KeepState(const std::string& url, std::int64_t declared, std::int64_t cap,
                 const Identity& id);
  // Saves the state of table when bytes were written since the last save:
  // the written spans first, then the output's data synced, then the state,
  // so it never claims a byte that is not on disk. A failure warns once and
  // stops the saving. Thread-safe.
  void SaveState(const SegmentTable& table);
  bool StateKept() const;
  // Syncs and closes the file; then removes the state file of a complete
  // download (even one whose saving failed), or saves the state of table
  // for a later run. Called once, at the end of the run.
  void Close(const SegmentTable* table, bool complete);

 private:
  void saveLocked(const SegmentTable& table);

  core::File file_;
  std::string name_;
  bool serverNamed_ = false;
  std::mutex turn_;  // the writers' turns at file_
  mutable std::mutex stateMu_;
  // Guarded by stateMu_, which also serialises saves with each other and
  // with Close. kept_: a state file belongs to this output (it was loaded
  // or may have been saved), so a complete download removes it; saving_:
  // saves still go on.
  bool kept_ = false;
  bool saving_ = false;
  ResumeState state_;
  std::int64_t savedTotal_ = -1;  // the table's total at the last save
};

}  // namespace quayc
