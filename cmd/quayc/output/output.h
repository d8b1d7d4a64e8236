// Output: the file a run writes and the state file beside it. It opens the
// file once (a name the user gave as it stands, one the server chose as a
// new file, "-" for standard output), lets the writers take turns at it,
// reserves storage, cuts off what an older version left, and keeps the
// state file that lets a later run continue, saving it only when bytes
// moved since the last save. It knows the front, the prefix of the file
// whose bytes are all written, as bytes land (see Front); a file that
// cannot take positional writes is written in order behind the front
// through a window held in memory (see StreamWindow), and a file expected
// to have a digest is hashed behind the front (see FrontHasher).
// Opened by the thread that decides the run (see Downloader), written by the
// workers, saved by the pass's saver and the run loop, closed by End.
// Lock order: stateMu_ before the segment table's lock (a save reads the
// table's spans under it); turn_ is never held with another lock; the
// front's lock is taken alone (see Front).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/quayc/http/byte_span.h"
#include "cmd/quayc/http/digest.h"
#include "cmd/quayc/http/identity.h"
#include "cmd/quayc/output/front.h"
#include "cmd/quayc/output/front_hasher.h"
#include "cmd/quayc/output/resume_state.h"
#include "cmd/quayc/output/stream_window.h"
#include "cmd/quayc/schedule/segment_table.h"
#include "util/core/error.h"
#include "util/core/file.h"

namespace output {

class Output {
 public:
  // window: the bytes an output written in order holds in memory past
  // those its file has taken.
  explicit Output(std::int64_t window = 32 << 20) : windowSize_(window) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Opens name: as it stands when the user gave it (created when missing,
  // never truncated; see OpenUserOutput), as a new file when the server
  // chose it (name.N when name or its state files exist; Name() then says
  // which). Logs the name taken instead of an existing one. stop ends a
  // wait for the reader of a FIFO. With checked (the user's checksum is to
  // be checked), an output that keeps none of its bytes to read back (the
  // null device, another character device) is written in order through the
  // window too, so they can be hashed as they pass. Called once, before any
  // write.
  core::Error Open(const std::string& name, bool serverNamed, std::stop_token stop = {},
                   bool checked = false);
  bool IsOpen() const { return file_.IsOpen(); }
  bool ServerNamed() const { return serverNamed_; }
  // The path opened.
  const std::string& Name() const { return name_; }
  // The file takes its bytes in order, through the window: no positional
  // write, no state file, no storage reserved.
  bool InOrder() const { return window_ != nullptr; }
  // Its bytes can be hashed behind the front: it keeps them (a regular
  // file, a block device), or it is written in order through the window.
  bool KeepsBytes() const { return window_ != nullptr || readable_; }

  // Called once, from the window's thread, when a file written in order
  // takes no more (its reader went away, or a write failed); the output has
  // logged why. Set before Open.
  void OnBroken(std::function<void()> hook) { onBroken_ = std::move(hook); }
  // Why a file written in order takes no more: ErrReaderGone, or the
  // write's error; none while it does.
  core::Error Broken() const;

  // Writes bytes at offset at, and lands them on the front unless land is
  // false (the writer lands them later with Land, once they are known to be
  // right). A file that takes positional writes is written in the writers'
  // turn (one writer at a time), after reserving storage for
  // [at, reserveTo) when reserveTo is above at: a file system locks the
  // file for each write, and a writer that finds it locked spins in the
  // kernel for as long as the other's copy lasts; one waiting for its turn
  // sleeps, leaving the core to the other connections. One written in order
  // takes the bytes into its window, waiting for room until stop is
  // requested (ErrWriteStopped). Thread-safe.
  core::Error Write(std::string_view bytes, std::int64_t at, std::int64_t reserveTo = 0,
                    bool land = true, std::stop_token stop = {});
  // [begin, end), written before without landing, is right: it lands.
  void Land(std::int64_t begin, std::int64_t end) { front_.Land(begin, end); }

  // The front: every byte below it is written.
  std::int64_t FrontAt() const { return front_.At(); }
  // The front starts over from the spans on disk (a resumed file; none for
  // a file started over), and no digest is expected any more. Called on
  // the deciding thread before any write.
  void ResetFront(const std::vector<http::ByteSpan>& landed);
  // For a file written in order: the end of the room in its window, below
  // which a write need not wait, and hook, called with it as it moves up.
  std::int64_t RoomEnd() const;
  void OnRoom(std::function<void(std::int64_t end)> hook);

  // The file as a whole is expected to have digest: it is checked as the
  // front passes its bytes, when the output is closed complete. False when
  // it cannot be checked: the hashing has passed byte 0 without its
  // algorithm, or the first bytes of a file written in order have gone to
  // it already. Thread-safe.
  bool Expect(const http::ExpectedDigest& digest);

  // Fails at once, with the error a write would give, when the file system
  // cannot take length bytes and the state file beside them.
  core::Error CheckRoom(std::optional<std::int64_t> length) const;
  // Cuts off whatever lies past end: bytes an older version left.
  void CutAbove(std::int64_t end);

  // The state file beside a regular output whose length is declared. Load
  // reads what an earlier run saved for this url (or another URL of the same
  // file), version, digests and cap (see
  // ResumeState::Load); KeepState keeps the state of this version from now
  // on. For other outputs (written in order, not a regular file, no
  // declared length) nothing is loaded or kept: nothing ties such bytes to
  // the file.
  LoadedState LoadState(const std::string& url, std::int64_t declared, std::int64_t cap,
                        const http::Identity& id,
                        const std::vector<http::ExpectedDigest>& digests) const;
  void KeepState(const std::string& url, std::int64_t declared, std::int64_t cap,
                 const http::Identity& id, const std::vector<http::ExpectedDigest>& digests);
  // Saves the state of table when bytes were written since the last save:
  // the written spans first, then the output's data synced, then the state,
  // so it never claims a byte that is not on disk. A failure warns once and
  // stops the saving. Thread-safe.
  void SaveState(const schedule::SegmentTable& table);
  bool StateKept() const;
  // The bytes on disk cannot be trusted (they failed a check): no state is
  // saved any more, and Close removes the state file, so the next run
  // starts over.
  void Forget();
  // Ends the output, once, at the end of the run: a complete file written
  // in order is first handed to its file to the last byte; a complete
  // regular file is cut to table's extent, the download's length, when it
  // is longer (its bytes past it are an older file's); then a complete
  // file expected to have a digest is checked (each until stop is
  // requested), so a verdict is of the file as it is left. Then syncs and
  // closes the file, and removes the state file of a complete download
  // (even one whose saving failed), or saves the state of table for a
  // later run. Returns why a complete download did not reach its file whole
  // (Broken, ErrWriteStopped, the cut's error, which is logged and leaves
  // no verdict) or is not right (ErrDigestMismatch); none otherwise.
  core::Error Close(const schedule::SegmentTable* table, bool complete, std::stop_token stop = {});

 private:
  void saveLocked(const schedule::SegmentTable& table);
  bool keepsState() const;
  // The bytes of the file from at on, read back, or viewed in the window.
  std::pair<std::string_view, core::Error> readBehindFront(std::int64_t at, std::span<char> buf);
  void broken(const core::Error& err, std::int64_t sent);

  const std::int64_t windowSize_;
  core::File file_;
  std::string name_;
  bool serverNamed_ = false;
  bool readable_ = false;  // its bytes can be read back (see KeepsBytes)
  std::mutex turn_;        // the writers' turns at file_
  Front front_;
  std::function<void()> onBroken_;
  mutable std::mutex stateMu_;
  // Guarded by stateMu_, which also serialises saves with each other and
  // with Close. kept_: a state file belongs to this output (it was loaded
  // or may have been saved), so a complete download removes it; saving_:
  // saves still go on.
  bool kept_ = false;
  bool saving_ = false;
  bool forgotten_ = false;  // see Forget
  ResumeState state_;
  std::int64_t savedTotal_ = -1;  // the table's total at the last save
  // Declared last: their threads stop before what they use goes, the
  // hasher's first, since it may read the window.
  std::unique_ptr<StreamWindow> window_;
  std::mutex hasherMu_;  // guards hasher_ between Expect and its replacement
  std::unique_ptr<FrontHasher> hasher_;
};

}  // namespace output
