/*
 * Ties a download's output to the state file that lets a later run continue it. Open comes first,
 * since the other calls work on its file and path; KeepState then turns saving on, and SaveState
 * and Close both save through saveLocked. Data writes queue on turn_ and saves on stateMu_, so a
 * save that is syncing does not hold the writers' lock.
 */
#include "cmd/quayc/output.h"

#include "cmd/quayc/output_file.h"
#include "cmd/quayc/safe_text.h"
#include "util/scribe/scribe.h"

namespace quayc {

namespace {
constexpr scribe::Level kLevelWarn = 3;
}  // namespace

core::Error Output::Open(const std::string& name, bool serverNamed) {
  OpenedOutput out = serverNamed ? CreateServerOutput(".", name) : OpenUserOutput(name);
  if (out.Err) return out.Err;
  if (out.Name != name) {
    scribe::DefaultLogger()->Logf(kLevelWarn, "%s exists, saving to %s", QuoteRemote(out.Existing),
                                  QuoteRemote(out.Name));
  }
  name_ = out.Name;
  serverNamed_ = serverNamed;
  file_ = std::move(out.File);
  return {};
}

core::Error Output::Write(std::string_view bytes, std::int64_t at, std::int64_t reserveTo) {
  std::lock_guard turn(turn_);
  // Reserving comes first: if it fails, the error is returned before any of the bytes are written.
  if (reserveTo > at) {
    if (core::Error err = file_.AllocateAt(at, reserveTo - at)) return err;
  }
  return file_.WriteAt(bytes, at).err;
}

core::Error Output::CheckRoom(std::optional<std::int64_t> length) const {
  return file_.CheckRoom(length.value_or(-1), StateFileRoom(name_));
}

void Output::CutAbove(std::int64_t end) { (void)file_.TruncateAbove(end); }

LoadedState Output::LoadState(const std::string& url, std::int64_t declared, std::int64_t cap,
                              const Identity& id) const {
  if (!file_.IsRegular() || declared < 0) return {};
  return ResumeState::Load(name_, url, declared, cap, id);
}

void Output::KeepState(const std::string& url, std::int64_t declared, std::int64_t cap,
                       const Identity& id) {
  std::lock_guard lock(stateMu_);
  saving_ = file_.IsRegular() && declared >= 0;
  // Stays true once set, so a file left by an earlier save is still removed when saving is off
  // later.
  kept_ = kept_ || saving_;
  // No byte total is negative, so the first save after this is not skipped as unchanged.
  savedTotal_ = -1;
  state_ = ResumeState::New(url, declared, cap, id);
}

void Output::SaveState(const SegmentTable& table) {
  std::lock_guard lock(stateMu_);
  saveLocked(table);
}

void Output::saveLocked(const SegmentTable& table) {
  // The open check stops a save that arrives after Close, which could otherwise bring back a state
  // file Close has removed.
  if (!saving_ || !file_.IsOpen()) return;
  // Nothing moved: the state on disk says all there is.
  const std::int64_t total = table.Total();
  // The total is read before the spans: bytes written in between make the next total differ, so a
  // later save still runs.
  if (total == savedTotal_) return;
  // The snapshot first, then the data it names to stable storage, then the
  // state: a state file never claims a byte that is not on disk.
  state_.Written = table.WrittenSpans();
  core::Error err = file_.Sync();
  if (!err) err = ResumeState::Save(StatePath(name_), state_);
  if (err) {
    scribe::DefaultLogger()->Logf(kLevelWarn,
                                  "cannot keep the state file, the download goes on without it: %s",
                                  EscapeMessage(err.Message()));
    saving_ = false;
    return;
  }
  savedTotal_ = total;
}

bool Output::StateKept() const {
  std::lock_guard lock(stateMu_);
  return saving_;
}

void Output::Close(const SegmentTable* table, bool complete) {
  std::lock_guard lock(stateMu_);
  if (!file_.IsOpen()) return;
  // Must come before the file is closed, since saveLocked does nothing without an open file.
  if (!complete && table != nullptr) saveLocked(*table);
  (void)file_.Sync();
  (void)file_.Close();
  // The file is whole and on disk: nothing is left to continue, whatever an
  // earlier save left.
  if (complete && kept_) (void)ResumeState::Remove(StatePath(name_));
}

}  // namespace quayc
