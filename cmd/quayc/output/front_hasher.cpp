/*
 * Feeds the output's bytes, in order, to one running hasher per algorithm, and compares the
 * results at the end. The thread sits in Front::Run, whose take callback pulls pieces from source_
 * and updates the hashers; Front then records the progress that Finish waits for. The hashers,
 * pos_ and readErr_ are shared with callers under mu_. A digest with a new algorithm has to be
 * added before the first piece is hashed.
 */
#include "cmd/quayc/output/front_hasher.h"

#include <algorithm>
#include <memory>

#include "cmd/quayc/output/stream_window.h"
#include "cmd/quayc/report/safe_text.h"
#include "util/scribe/scribe.h"

namespace output {

const core::Error ErrDigestMismatch =
    core::Error::New("the file does not match the digest expected of it");

namespace {
using scribe::kLevelError;
using scribe::kLevelInfo;
// The most hashed at once: the window learns of the room in steps this
// large.
constexpr std::int64_t kChunk = 1 << 20;
// A file is read back in pieces this large, each hashed at once while the
// copy is still in the processor's cache: a whole chunk copied first would
// be hashed from main memory.
constexpr std::int64_t kRead = 64 << 10;
}  // namespace

FrontHasher::FrontHasher(Front& front, Front::Follower follower, Source source,
                         const std::vector<http::ExpectedDigest>& expected)
    : front_(front), source_(std::move(source)), follower_(follower) {
  // Registered before the thread starts, while pos_ is still 0, so none is refused.
  for (const http::ExpectedDigest& d : expected) Expect(d);
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

FrontHasher::~FrontHasher() {
  thread_.request_stop();
  // Joined before Leave: a Read from a thread still running would put the follower's position back
  // and hold bytes again.
  if (thread_.joinable()) thread_.join();
  front_.Leave(follower_);
}

bool FrontHasher::hashedLocked(http::DigestAlgorithm algorithm) const {
  return std::any_of(hashers_.begin(), hashers_.end(),
                     [&](const http::Hasher& h) { return h.Algorithm() == algorithm; });
}

bool FrontHasher::Expect(const http::ExpectedDigest& digest) {
  std::lock_guard lock(mu_);
  if (!hashedLocked(digest.Algorithm)) {
    // A hasher added now would lack the bytes before pos_. An algorithm already running accepts
    // further digests at any position.
    if (pos_ > 0) return false;
    hashers_.emplace_back(digest.Algorithm);
  }
  if (std::find(expected_.begin(), expected_.end(), digest) == expected_.end()) {
    expected_.push_back(digest);
  }
  return true;
}

void FrontHasher::run(std::stop_token stop) {
  auto buf = std::make_unique<char[]>(kRead);
  front_.Run(follower_, 0, kChunk, stop, [&](std::int64_t at, std::int64_t n) -> std::int64_t {
    std::int64_t done = 0;
    while (done < n) {
      const std::int64_t piece = std::min<std::int64_t>(kRead, n - done);
      // Read outside mu_, so Expect need not wait for the source; a hasher it adds during the
      // first read still gets that piece.
      auto [bytes, err] =
          source_(at + done, std::span<char>(buf.get(), static_cast<std::size_t>(piece)));
      // An empty read without an error would leave done unchanged and the loop spinning.
      if (!err && bytes.empty()) err = core::ErrEOF;
      if (err) {
        {
          std::lock_guard lock(mu_);
          // Stored before Leave, which can wake Finish: it must find the error there.
          readErr_ = err;
        }
        // Holds nothing back: whoever waits for it learns of the error.
        front_.Leave(follower_);
        return 0;
      }
      std::lock_guard lock(mu_);
      for (http::Hasher& h : hashers_) h.Update(bytes);
      done += static_cast<std::int64_t>(bytes.size());
      pos_ = at + done;
    }
    return done;
  });
}

core::Error FrontHasher::Finish(std::int64_t end, std::stop_token stop) {
  const bool reached = front_.AwaitBehind(end, std::move(stop));
  std::lock_guard lock(mu_);
  // Looked at before reached, because once this follower has left, AwaitBehind can return true
  // with bytes unhashed.
  if (readErr_) {
    scribe::DefaultLogger()->Logf(kLevelError, "the file's digest cannot be checked: %s",
                                  report::EscapeMessage(readErr_.Message()));
    return readErr_;
  }
  if (!reached || pos_ < end) return ErrWriteStopped;
  core::Error verdict;
  for (http::Hasher& h : hashers_) {
    const std::string got = h.Final();
    for (const http::ExpectedDigest& d : expected_) {
      if (d.Algorithm != h.Algorithm()) continue;
      if (d.Value == got) {
        scribe::DefaultLogger()->Logf(kLevelInfo, "%s matches", d.Source);
      } else {
        scribe::DefaultLogger()->Logf(kLevelError, "%s mismatch: expected %s, got %s", d.Source,
                                      http::HexOf(d.Value), http::HexOf(got));
        // The loop goes on after a mismatch so every digest gets its log line; a later match does
        // not clear the verdict.
        verdict = ErrDigestMismatch;
      }
    }
  }
  return verdict;
}

}  // namespace output
