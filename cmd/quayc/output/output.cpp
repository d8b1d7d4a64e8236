#include "cmd/quayc/output/output.h"

#include <limits>

#include "cmd/quayc/output/output_file.h"
#include "cmd/quayc/report/safe_text.h"
#include "util/scribe/scribe.h"
#include "util/units/size.h"

namespace output {

namespace {
using scribe::kLevelError;
using scribe::kLevelWarn;
}  // namespace

Output::~Output() = default;

core::Error Output::Open(const std::string& name, bool serverNamed, std::stop_token stop,
                         bool checked) {
  OpenedOutput out =
      serverNamed ? CreateServerOutput(".", name) : OpenUserOutput(name, std::move(stop));
  if (out.Err) return out.Err;
  if (out.Name != name) {
    scribe::DefaultLogger()->Logf(kLevelWarn, "%s exists, saving to %s",
                                  report::QuoteRemote(out.Existing), report::QuoteRemote(out.Name));
  }
  name_ = out.Name;
  serverNamed_ = serverNamed;
  file_ = std::move(out.File);
  const core::FileKind kind = file_.Kind();
  readable_ = kind == core::FileKind::kRegular || kind == core::FileKind::kBlockDevice;
  const bool keepsNothing = kind == core::FileKind::kCharDevice;
  // Standard output is written in order whatever it is: "-" names no file
  // to write at offsets or resume into.
  if (name_ == kStdoutName || InOrderOnly(file_) || (checked && keepsNothing)) {
    window_ = std::make_unique<StreamWindow>(
        file_, windowSize_, front_,
        [this](const core::Error& err, std::int64_t sent) { broken(err, sent); });
  }
  return {};
}

void Output::broken(const core::Error& err, std::int64_t sent) {
  const std::string where = name_ == kStdoutName ? "standard output" : report::QuoteRemote(name_);
  if (err == ErrReaderGone) {
    scribe::DefaultLogger()->Logf(kLevelError, "the reader of %s went away after %s; stopping",
                                  where, units::FormatFileSize(sent));
  } else {
    scribe::DefaultLogger()->Logf(kLevelError, "write to file error %s",
                                  report::EscapeMessage(err.Message()));
  }
  if (onBroken_) onBroken_();
}

void Output::ResetFront(const std::vector<http::ByteSpan>& landed) {
  {
    // A new version's bytes are hashed from its first byte.
    std::lock_guard lock(hasherMu_);
    hasher_.reset();
  }
  front_.Reset(landed);
}

bool Output::Expect(const http::ExpectedDigest& digest) {
  std::lock_guard lock(hasherMu_);
  if (hasher_) return hasher_->Expect(digest);
  // The hashing starts at byte 0: for a file written in order, only while
  // the window still holds it.
  const std::optional<Front::Follower> follower = window_ ? front_.FollowHeld(0) : front_.Follow(0);
  if (!follower) return false;
  hasher_ = std::make_unique<FrontHasher>(
      front_, *follower,
      [this](std::int64_t at, std::span<char> buf) { return readBehindFront(at, buf); },
      std::vector<http::ExpectedDigest>{digest});
  return true;
}

std::pair<std::string_view, core::Error> Output::readBehindFront(std::int64_t at,
                                                                 std::span<char> buf) {
  if (window_) {
    return {window_->View(at, static_cast<std::int64_t>(buf.size())), {}};
  }
  auto [n, err] = file_.ReadAt(buf, at);
  // The end of the file is no failure: there is nothing behind the front
  // there yet.
  if (err && err != core::ErrEOF) return {{}, err};
  return {std::string_view(buf.data(), n), {}};
}

core::Error Output::Broken() const { return window_ ? window_->Failure() : core::Error(); }

core::Error Output::Write(std::string_view bytes, std::int64_t at, std::int64_t reserveTo,
                          bool land, std::stop_token stop) {
  if (window_) return window_->Put(bytes, at, land, std::move(stop));
  {
    std::lock_guard turn(turn_);
    if (reserveTo > at) {
      if (core::Error err = file_.AllocateAt(at, reserveTo - at)) return err;
    }
    if (core::Error err = file_.WriteAt(bytes, at).err) return err;
  }
  if (land) front_.Land(at, at + static_cast<std::int64_t>(bytes.size()));
  return {};
}

namespace {
// behind + window, or the largest offset where that sum has none.
std::int64_t roomEnd(std::int64_t behind, std::int64_t window) {
  return behind > std::numeric_limits<std::int64_t>::max() - window
             ? std::numeric_limits<std::int64_t>::max()
             : behind + window;
}
}  // namespace

std::int64_t Output::RoomEnd() const { return roomEnd(front_.Behind(), windowSize_); }

void Output::OnRoom(std::function<void(std::int64_t end)> hook) {
  front_.OnBehind([hook = std::move(hook), window = windowSize_](std::int64_t behind) {
    hook(roomEnd(behind, window));
  });
}

core::Error Output::CheckRoom(std::optional<std::int64_t> length) const {
  if (window_) return {};
  return file_.CheckRoom(length.value_or(-1), StateFileRoom(name_));
}

void Output::CutAbove(std::int64_t end) {
  if (!window_) (void)file_.TruncateAbove(end);
}

bool Output::keepsState() const { return !window_ && file_.IsRegular(); }

LoadedState Output::LoadState(const std::string& url, std::int64_t declared, std::int64_t cap,
                              const http::Identity& id,
                              const std::vector<http::ExpectedDigest>& digests) const {
  if (!keepsState() || declared < 0) return {};
  return ResumeState::Load(name_, url, declared, cap, id, digests);
}

void Output::KeepState(const std::string& url, std::int64_t declared, std::int64_t cap,
                       const http::Identity& id, const std::vector<http::ExpectedDigest>& digests) {
  std::lock_guard lock(stateMu_);
  saving_ = keepsState() && declared >= 0;
  kept_ = kept_ || saving_;
  savedTotal_ = -1;
  state_ = ResumeState::New(url, declared, cap, id, digests);
}

void Output::SaveState(const schedule::SegmentTable& table) {
  std::lock_guard lock(stateMu_);
  saveLocked(table);
}

void Output::saveLocked(const schedule::SegmentTable& table) {
  if (!saving_ || !file_.IsOpen()) return;
  // Nothing moved: the state on disk says all there is.
  const std::int64_t total = table.Total();
  if (total == savedTotal_) return;
  // The snapshot first, then the data it names to stable storage, then the
  // state: a state file never claims a byte that is not on disk.
  state_.Written = table.WrittenSpans();
  core::Error err = file_.Sync();
  if (!err) err = ResumeState::Save(StatePath(name_), state_);
  if (err) {
    scribe::DefaultLogger()->Logf(kLevelWarn,
                                  "cannot keep the state file, the download goes on without it: %s",
                                  report::EscapeMessage(err.Message()));
    saving_ = false;
    return;
  }
  savedTotal_ = total;
}

void Output::Forget() {
  std::lock_guard lock(stateMu_);
  saving_ = false;
  forgotten_ = true;
}

bool Output::StateKept() const {
  std::lock_guard lock(stateMu_);
  return saving_;
}

core::Error Output::Close(const schedule::SegmentTable* table, bool complete,
                          std::stop_token stop) {
  core::Error unfinished;
  if (window_ && complete) {
    // Every landed byte goes to the file before it is closed.
    if (!front_.AwaitBehind(front_.At(), stop)) {
      unfinished = window_->Failure() ? window_->Failure() : ErrWriteStopped;
    }
  }
  // A complete file is exactly the download: what lies past its end (an
  // older, longer file the name held) is cut off before a verdict is said
  // of the file and before its last sync. A file that cannot be cut is not
  // the download, and no digest is said to match it.
  if (complete && !unfinished && !window_ && table != nullptr && file_.IsOpen()) {
    if (std::optional<std::int64_t> end = table->Extent()) {
      if (core::Error cut = file_.TruncateAbove(*end)) {
        scribe::DefaultLogger()->Logf(kLevelError, "download failed,%s",
                                      report::EscapeMessage(cut.Message()));
        unfinished = cut;
      }
    }
  }
  {
    std::lock_guard lock(hasherMu_);
    if (hasher_ && complete && !unfinished) unfinished = hasher_->Finish(front_.At(), stop);
    hasher_.reset();
  }
  window_.reset();
  std::lock_guard lock(stateMu_);
  if (!file_.IsOpen()) return unfinished;
  if (!complete && table != nullptr) saveLocked(*table);
  (void)file_.Sync();
  (void)file_.Close();
  // The file is whole and on disk, or not to be trusted: nothing is left to
  // continue, whatever an earlier save left.
  if ((complete || forgotten_) && kept_) (void)ResumeState::Remove(StatePath(name_));
  return unfinished;
}

}  // namespace output
