// FrontHasher: checks the file as a whole against the digests expected of
// it (the user's -checksum, the server's digests of the whole file) by
// hashing its bytes in order as the output's front passes them, on a thread
// of its own. The check is done moments after the last byte is in and the
// finished file is never read again: the bytes of a file are read back while
// the page cache still holds them, those of an output written in order
// straight from its window; only a resumed file's prefix, on disk before
// the run, comes from the disk. Thread-safe; the thread is a follower of the
// front (see Front), so the window keeps every byte until it is hashed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/quayc/http/digest.h"
#include "cmd/quayc/output/front.h"
#include "util/core/error.h"

namespace output {

// The file, or a range of it, does not match a digest expected of it.
extern const core::Error ErrDigestMismatch;

class FrontHasher {
 public:
  // The bytes of the output from at on, at most buf.size() and only below
  // the front: read into buf, or viewed where they are held.
  using Source =
      std::function<std::pair<std::string_view, core::Error>(std::int64_t at, std::span<char> buf)>;

  // Starts hashing from byte 0 of the output as follower of front (at byte
  // 0; the hasher leaves it when it goes). expected holds at least one
  // digest.
  FrontHasher(Front& front, Front::Follower follower, Source source,
              const std::vector<http::ExpectedDigest>& expected);
  FrontHasher(const FrontHasher&) = delete;
  FrontHasher& operator=(const FrontHasher&) = delete;
  // Stops the thread at once and leaves the front.
  ~FrontHasher();

  // The file is expected to have digest too. False when that cannot be
  // checked any more: the hashing has gone past byte 0 without its
  // algorithm.
  bool Expect(const http::ExpectedDigest& digest);

  // Waits until every byte below end is hashed (or stop is requested), then
  // compares each digest expected with the file's and logs one line for
  // each: ErrDigestMismatch when one differs, the read's error when the
  // bytes could not be read, ErrWriteStopped when stopped first.
  core::Error Finish(std::int64_t end, std::stop_token stop);

 private:
  void run(std::stop_token stop);
  bool hashedLocked(http::DigestAlgorithm algorithm) const;

  Front& front_;
  Source source_;
  Front::Follower follower_;
  mutable std::mutex mu_;
  // Guarded by mu_: the digests expected, one running digest per algorithm
  // among them, the next byte to hash and the first read error.
  std::vector<http::ExpectedDigest> expected_;
  std::vector<http::Hasher> hashers_;
  std::int64_t pos_ = 0;
  core::Error readErr_;
  // Declared last: started when everything above is ready, stopped first.
  std::jthread thread_;
};

}  // namespace output
